/* C interface of the board-identity library, as this daemon calls it. On a robot the platform's
 * own library provides these symbols under the soname libveltrane-hardware.so.3; off the robot
 * the stand-in in this directory does. */
#ifndef VELTRANE_HARDWARE_H_
#define VELTRANE_HARDWARE_H_

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeltraneHardwareInformation VeltraneHardwareInformation;

VeltraneHardwareInformation* VeltraneHardwareInformation_create(void);
void VeltraneHardwareInformation_destroy(VeltraneHardwareInformation* info);

/* Texts are NUL-terminated; a null pointer means no value. UUIDs come as 32 hex digits. */
char* VeltraneHardwareInformation_get_uuid(VeltraneHardwareInformation* info);
char* VeltraneHardwareInformation_get_hw_uuid(VeltraneHardwareInformation* info);
char* VeltraneHardwareInformation_get_robot_sn(VeltraneHardwareInformation* info);
char* VeltraneHardwareInformation_get_machine_id(VeltraneHardwareInformation* info);
char* VeltraneHardwareInformation_get_cpu_serial_number(VeltraneHardwareInformation* info);
char* VeltraneHardwareInformation_get_robot_version(VeltraneHardwareInformation* info);
char* VeltraneHardwareInformation_get_board_type(VeltraneHardwareInformation* info);
char* VeltraneHardwareInformation_get_robot_status(VeltraneHardwareInformation* info);
char* VeltraneHardwareInformation_get_hardware_info(VeltraneHardwareInformation* info,
                                                    const char* key);

int VeltraneHardwareInformation_get_robot_version_code(VeltraneHardwareInformation* info);
int VeltraneHardwareInformation_get_board_type_code(VeltraneHardwareInformation* info);
int VeltraneHardwareInformation_get_robot_status_code(VeltraneHardwareInformation* info);

bool VeltraneHardwareInformation_writeUuid(VeltraneHardwareInformation* info, const char* uuid);
bool VeltraneHardwareInformation_writeSerial(VeltraneHardwareInformation* info, const char* serial);
bool VeltraneHardwareInformation_writeRobotStatus(VeltraneHardwareInformation* info,
                                                  unsigned short status);

#ifdef __cplusplus
}
#endif

#endif /* VELTRANE_HARDWARE_H_ */
