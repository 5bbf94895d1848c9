// One field table reads and writes a record: the written object follows the table, leaves out
// what the table says, and reads back into the same record.
#include "util/json.h"

#include <gtest/gtest.h>

#include <array>

namespace vesk {
namespace {

struct Record {
  std::string Name;
  int64_t Count = 0;
  std::string Note;  // left out while empty
  std::vector<int64_t> Bytes;
  bool Seen = false;  // read only
};

std::array<JsonField, 5> recordFields(Record& r) {
  return {{{"name", into(r.Name)}, {"count", into(r.Count)}, {"note", intoUnlessEmpty(r.Note)},
           {"bytes", into(r.Bytes)}, {"seen", [&r](const Json& v) { return readValue(v, r.Seen); }}}};
}

TEST(JsonFields, WrittenInTableOrderAndReadBack) {
  struct Case {
    Record record;
    std::string written;
  };
  const Case cases[] = {
      {{.Name = "a", .Count = 2, .Note = "n", .Bytes = {1, 2}, .Seen = true},
       R"({"name":"a","count":2,"note":"n","bytes":[1,2]})"},
      {{.Name = "", .Count = -1, .Note = "", .Bytes = {}, .Seen = false}, R"({"name":"","count":-1,"bytes":[]})"},
  };
  for (const auto& c : cases) {
    const Json j = writeRecord(c.record, recordFields);
    EXPECT_EQ(dumpJson(j), c.written);
    Record back;
    ASSERT_TRUE(readObject(j, recordFields(back)));
    EXPECT_EQ(back.Name, c.record.Name);
    EXPECT_EQ(back.Count, c.record.Count);
    EXPECT_EQ(back.Note, c.record.Note);
    EXPECT_EQ(back.Bytes, c.record.Bytes);
    EXPECT_FALSE(back.Seen) << "a field without a writer is never written";
  }
}

}  // namespace
}  // namespace vesk
