# Run by the protoc step of every schema (cmake/Schemas.cmake), right after protoc, as
#   awk -v protoc=<protoc> -f schema_arrays.awk <the .pb.cc protoc wrote>
# (POSIX awk: Debian's mawk or gawk).
#
# Every .pb.cc defines two file-local arrays under the same names in every file, `schemas` and
# `file_default_instances`, and uses them once, in its descriptor table. Compiled in one unit with
# other files, they would meet those of the other files; this gives them the file's own names,
# `schemas_<file>` and `file_default_instances_<file>`, where <file> is the identifier protoc makes
# of the file's path for its other file-local names (`file_level_metadata_<file>`,
# `descriptor_table_<file>`). Only those three lines are rewritten, so a name that the schema
# declares (a package, message, enum or service called `schemas`, say) is left as it is. Like
# protoc's own names of that form, the new names could meet only a name declared at the top level
# and spelled after a file's identifier (`schemas_a_2fb_2eproto`).
#
# The lines are compared whole with those of the protoc named in `checked_against`, and each must
# be found exactly once: the code of a protoc whose lines differ fails the build here, naming the
# file, and is left as protoc wrote it (a failed step runs again on the next build).

BEGIN {
  checked_against = "libprotoc 3.21.12"
  table_use = "^    schemas, file_default_instances, TableStruct_[A-Za-z0-9_]+::offsets,$"
}

{ lines[NR] = $0 }

# A file with messages defines arrays; a file without, null pointers.
$0 == "static const ::_pbi::MigrationSchema schemas[] PROTOBUF_SECTION_VARIABLE(protodesc_cold) = {" ||
$0 == "static constexpr ::_pbi::MigrationSchema* schemas = nullptr;" {
  schemas_found++
  schemas_at = NR
}
$0 == "static const ::_pb::Message* const file_default_instances[] = {" ||
$0 == "static constexpr ::_pb::Message* const* file_default_instances = nullptr;" {
  defaults_found++
  defaults_at = NR
}
$0 ~ table_use {
  uses_found++
  use_at = NR
}

END {
  if (schemas_found != 1 || defaults_found != 1 || uses_found != 1) {
    version = "a protoc that does not tell its version"
    if (protoc != "") {
      command = protoc " --version"
      command | getline version
      close(command)
    }
    printf "%s: the lines that define and use the file-local arrays `schemas` and " \
           "`file_default_instances` must each be found once, but the definition of `schemas` " \
           "was found %d times, that of `file_default_instances` %d times, and their use in the " \
           "descriptor table %d times. They were checked against the code of %s; this is %s: " \
           "cmake/schema_arrays.awk must learn its lines.\n",
           FILENAME, schemas_found, defaults_found, uses_found, checked_against, version \
      | "cat 1>&2"
    close("cat 1>&2")
    exit 1
  }
  id = lines[use_at]
  sub(/^    schemas, file_default_instances, TableStruct_/, "", id)
  sub(/::offsets,$/, "", id)
  sub(/ schemas/, " schemas_" id, lines[schemas_at])
  sub(/ file_default_instances/, " file_default_instances_" id, lines[defaults_at])
  lines[use_at] = "    schemas_" id ", file_default_instances_" id ", TableStruct_" id "::offsets,"
  for (i = 1; i <= NR; i++) {
    print lines[i] > FILENAME
  }
}
