// Writes the status table of result_codes.h as JSON into the file named by its argument: one object
// per row, with the row's name, status, record letter ("" when the status alone tells) and meaning.
#include <cstdio>
#include <string>

#include "result_codes.h"

namespace {

struct Row {
  const char* name;
  int status;
  const char* letter;
  const char* meaning;
};

#define UPDT_STATUS_ROW(name, status, letter, meaning) {#name, status, letter, meaning},
constexpr Row kRows[] = {UPDT_STATUS_TABLE(UPDT_STATUS_ROW)};
#undef UPDT_STATUS_ROW

std::string Quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c; ++c) {
    if (*c == '"' || *c == '\\') out += '\\';
    out += *c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: status_table OUTPUT.json\n", stderr);
    return 2;
  }
  std::string out = "[\n";
  for (const Row& row : kRows) {
    if (&row != kRows) out += ",\n";
    out += "  {\"name\": " + Quoted(row.name) + ", \"status\": " + std::to_string(row.status) +
           ", \"letter\": " + Quoted(row.letter) + ", \"meaning\": " + Quoted(row.meaning) + "}";
  }
  out += "\n]\n";
  FILE* file = fopen(argv[1], "w");
  if (!file) {
    perror(argv[1]);
    return 1;
  }
  bool written = fputs(out.c_str(), file) >= 0;
  if (fclose(file) != 0 || !written) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
