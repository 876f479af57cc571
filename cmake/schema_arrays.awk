# Run by the protoc step of every schema (cmake/Schemas.cmake), right after protoc, as
#   awk -v protoc=<protoc> [-v descriptors_for=<what needs them>] -f schema_arrays.awk <the .pb.cc>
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
# The code of a schema compiled for the lite runtime (`option optimize_for = LITE_RUNTIME`) has no
# descriptor table, nor the arrays: it is left as protoc wrote it, unless `descriptors_for` names
# something that needs the schema's descriptors, which then fails the build here. A file has a
# descriptor table when protobuf's type of it is named anywhere in the file (the code of the full
# runtime names it in the table's definition and in its getter), so that a file whose lines merely
# changed shape is not taken for one without a table.
#
# The lines are compared whole with those of the protoc named in `checked_against`. In a file with
# a descriptor table each must be found exactly once, and in a file without one none may be found:
# any other count fails the build here, saying what was found, and the file is left as protoc wrote
# it (a failed step runs again on the next build).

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
/(_pbi|internal)::DescriptorTable([^A-Za-z0-9_]|$)/ {
  has_table = 1
}

END {
  if (!has_table && schemas_found + defaults_found + uses_found == 0) {
    if (descriptors_for == "") {
      exit 0
    }
    fail(FILENAME ": protoc wrote no descriptor table into it, as for a schema compiled for " \
         "the lite runtime (optimize_for = LITE_RUNTIME): its messages have no descriptors, " \
         "which " descriptors_for " needs.")
  }
  if (!has_table || schemas_found != 1 || defaults_found != 1 || uses_found != 1) {
    version = "a protoc that does not tell its version"
    if (protoc != "") {
      command = protoc " --version"
      command | getline version
      close(command)
    }
    if (has_table) {
      expected = "it has a descriptor table, so the lines that define the file-local arrays " \
                 "`schemas` and `file_default_instances` and use them in the table must each " \
                 "be found once"
    } else {
      expected = "it has no descriptor table (as the code of a schema for the lite runtime), " \
                 "so none of the lines that define the file-local arrays `schemas` and " \
                 "`file_default_instances` and use them in a table may be found"
    }
    advice = ""
    if (version != checked_against) {
      advice = " cmake/schema_arrays.awk must learn the lines of this protoc."
    }
    fail(sprintf("%s: %s, but the definition of `schemas` was found %d times, that of " \
                 "`file_default_instances` %d times, and their use in the descriptor table %d " \
                 "times. The lines are those of the code of %s; this is %s.%s",
                 FILENAME, expected, schemas_found, defaults_found, uses_found, checked_against,
                 version, advice))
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

# Says why the file is refused, and fails the step.
function fail(reason) {
  print reason | "cat 1>&2"
  close("cat 1>&2")
  exit 1
}
