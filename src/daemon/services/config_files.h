// The file tree of the synchronised configuration: where a server-named file lands, how it is
// written, and how files that left the set are removed.
//
// File names come from the configuration server and are not trusted. Everything below the
// configuration directory is reached through directory descriptors opened without following
// symbolic links, so a link planted anywhere under the directory is never written through and
// never walked into; the directory itself (from our own configuration) may be a link. Files are
// replaced whole (support/files.h), so a crash leaves the old file or the new one, never a torn
// one.
//
// Paths in errors, log lines and comparisons are in cleaned form (CleanPath).

#ifndef SYSSERVD_DAEMON_SERVICES_CONFIG_FILES_H_
#define SYSSERVD_DAEMON_SERVICES_CONFIG_FILES_H_

#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/status.h"

namespace sysservd::config_files {

// The lexically shortest path naming the same file: doubled separators, "." elements and
// trailing separators removed, "x/.." pairs folded ("/.." stays "/"); "" becomes ".".
std::string CleanPath(std::string_view path);

// The elements of a server-given name, cleaned. Refused: a NUL byte, an absolute name, a ".."
// element, an element longer than a file name can be (NAME_MAX, 255 bytes), and, unless
// `may_be_empty`, a name without elements ("", ".", "./").
support::Result<std::vector<std::string>> SplitServerName(std::string_view field,
                                                          std::string_view name,
                                                          bool may_be_empty);

// Where a server's file lives: root/service_name/real_config_name, cleaned. Both names must
// have passed SplitServerName.
std::string TargetPath(std::string_view root, std::string_view service_name,
                       std::string_view real_config_name);

// Writes `content` to root/subdirectory.../name..., creating the `subdirectory` elements (0755)
// but no directory named by the leading elements of `name`; a directory made is flushed to disk
// in its parent before anything goes below it ("sync <directory>: ..." when that fails). The file
// is created 0666 before the process's creation mask and replaces the old one whole
// (support::ReplaceFileAt). A symbolic link met below `root` is an error; a link at the file's
// own name is replaced, not followed.
support::Status WriteFileBelow(const std::string& root, const std::vector<std::string>& subdirectory,
                               const std::vector<std::string>& name, std::string_view content);

// The version file wherever a walk or a write meets it, however its path is spelled: by cleaned
// path, or as what its path leads through on its way to the file (each symbolic link met, followed
// as open follows them, and the file itself), known by device and inode as they were when this was
// made. Copyable.
class VersionFile {
 public:
  explicit VersionFile(const std::string& path);

  // Whether the entry at `clean_path`, of which lstat gave `info`, is the version file.
  bool Is(const std::string& clean_path, const struct stat& info) const;
  // Whether writing the entry at `clean_path` (replacing it, a link there not followed) would write
  // over the version file, or over a link it is reached through.
  bool IsAt(const std::string& clean_path) const;

 private:
  std::string clean_path_;
  std::vector<std::pair<dev_t, ino_t>> identities_;
};

// The two deletion walks over `root`, parents before children, entries in ascending byte order,
// never following a symbolic link (a link counts as a file and is itself removed):
//  1. removes every non-directory whose cleaned path is not in `keep` and is not the version file
//     at `version_file` (VersionFile), logging "Deleting file: <path>\n";
//  2. removes every directory below `root` that is empty when the walk reaches it, logging
//     "Deleting empty fileDir: <path>\n"; a directory emptied by this walk stays until the next.
// The first failure (an unreadable or missing directory, a failed removal) ends the walks. However
// deep the tree, the walks hold a few descriptors, not one per level: a directory they let go while
// deeper down is opened again from `root`, by name and without following a link, when they come
// back to it, and one that is no longer the directory it was ends them ("open <path>: another
// directory took its place during the walk").
support::Status DeleteUnmatchedFiles(const std::string& root, const std::string& version_file,
                                     const std::set<std::string>& keep);

}  // namespace sysservd::config_files

#endif  // SYSSERVD_DAEMON_SERVICES_CONFIG_FILES_H_
