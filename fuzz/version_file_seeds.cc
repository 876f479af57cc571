// The seed inputs of the version file fuzzer: the texts a sync writes (UUIDs, dotted versions,
// file paths) beside the texts YAML reads otherwise (other types, document markers, line breaks,
// indicators, escapes, code points beyond ASCII), file names too long for an implicit key, and
// version files as a hand or a cut might leave them.

#include <string>
#include <vector>

namespace fuzzing {

std::string EncodeRecordsInput(const std::vector<std::vector<std::string>>& entries);

std::vector<std::string> Seeds() {
  const std::string id = "0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e90";
  // A file name of 514 bytes and 1034 characters as written: ESC makes it quoted, and in quotes a
  // noncharacter is carried only escaped.
  std::string noncharacters = "\x1b";
  for (int i = 0; i < 171; ++i) noncharacters += "\xef\xbf\xbf";  // U+FFFF
  std::vector<std::string> seeds = {
      EncodeRecordsInput({}),
      EncodeRecordsInput({{"robot.yaml", id, "1.0.3"}, {"arm/limits.yaml", id, "2"}}),
      EncodeRecordsInput({{"--- notes.yaml", id, "1.0.3\r"}, {"a.yaml", id, "\r"}}),
      EncodeRecordsInput({{"... x", id, "--- x"}, {"---", "...", "... "}, {"b", id, "v"}}),
      EncodeRecordsInput({{"", "~", "null"}, {"true", "0x1F", "1.0"}, {"2024-03-22", "<<", "1:30"}}),
      EncodeRecordsInput({{"a: b", "#c", " padded "}, {"- x", "? y", "&anchor *alias"},
                          {"!tag", "%YAML", "|\n>"}, {"'q'", "\"dq\"", "back\\slash"}}),
      EncodeRecordsInput({{"line\nbreak", "cr\r\nlf", "tab\t"}, {std::string("nul\0x", 5), "\x7f", "\x1b[0m"}}),
      EncodeRecordsInput({{"\xef\xbb\xbf" "bom", "nel\xc2\x85", "ls\xe2\x80\xa8ps\xe2\x80\xa9"},
                          {"\xc2\xa0nbsp", "版本 2", "\xf0\x9f\x98\x80"}}),
      EncodeRecordsInput({{std::string(255, 'k'), id, std::string(255, 'v')}}),
      // File names at and just past the 1024 characters of an implicit key, the second written as
      // an explicit key ("? "), and ones far shorter that pass it only once quoted and escaped
      // (ESC as "\x1b", U+FFFF as "\uFFFF").
      EncodeRecordsInput({{std::string(1024, 'k'), id, "1"}, {std::string(1025, 'k'), id, "2"}}),
      EncodeRecordsInput({{std::string(256, '\x1b'), id, "1"}, {noncharacters, id, "2"}}),
  };
  const std::vector<std::string> files = {
      "a.yaml:\n  id: " + id + "\n  version: \"2\"\nb:\n  id: x\n  version: v1\n",
      "a: {id: x, version: v1, other: 3}\n",
      "a:\n  id: x\n  version: 2\nb: [x]\nc: 2\n",
      "\"--- n\":\n  id: \"\\r\"\n  version: \"\\x85\\u2028\\U0001F600\"\n",
      "'single': {id: 'it''s', version: !!str 2}\n",
      "a:\n  id: |\n    block\n  version: >-\n    folded\n    text\n",
      "a: &x {id: i, version: v}\nb: *x\n",
      "a:\n  id: x\n  version: \"unterminated\n",
      "{}\n",
      "",
  };
  for (const std::string& file : files) seeds.push_back("\x01" + file);
  return seeds;
}

}  // namespace fuzzing
