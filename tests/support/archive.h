#pragma once
// Archives built in memory, as the routing core's releases come: the Linux and the Windows tests.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace vesk::test {

struct ArchiveEntry {
  std::string name;
  std::string data;
  bool dir = false;
};

// A zip, or a tar.gz, of the entries in order.
inline std::string makeArchive(bool zip, const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.dir ? 0755 : 0644);
    archive_entry_set_size(entry, e.dir ? 0 : static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (!e.dir) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace vesk::test
