#include "identity/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_set>
#include <variant>
#include <vector>

#include "identity/der.h"
#include "utf8.h"

namespace norvale::identity::store {
namespace {

using json = nlohmann::json;

constexpr const char* kLeafFile = "leaf.der";
constexpr const char* kMetaFile = "meta.json";

// The record's keys in writing order, each with its field; the type of the member pointer is
// the JSON type and range the reader accepts.
using Member = std::variant<uint32_t IdentityMeta::*, uint64_t IdentityMeta::*, int64_t IdentityMeta::*,
                            bool IdentityMeta::*, std::string IdentityMeta::*>;
struct Field {
  std::string_view key;
  Member member;
};
const std::array<Field, 13> kFields = {{
    {"schema_version", &IdentityMeta::schema_version},
    {"serial", &IdentityMeta::serial},
    {"expires_at_unix_ms", &IdentityMeta::expires_at_unix_ms},
    {"ca_generation", &IdentityMeta::ca_generation},
    {"last_attempt_unix_ms", &IdentityMeta::last_attempt_unix_ms},
    {"last_recovery_unix_ms", &IdentityMeta::last_recovery_unix_ms},
    {"last_recovery_success_unix_ms", &IdentityMeta::last_recovery_success_unix_ms},
    {"consecutive_failures", &IdentityMeta::consecutive_failures},
    {"floor_jitter_ms", &IdentityMeta::floor_jitter_ms},
    {"server_rejected", &IdentityMeta::server_rejected},
    {"keystore_wedged", &IdentityMeta::keystore_wedged},
    {"last_good_ip", &IdentityMeta::last_good_ip},
    {"last_good_ip_unix_ms", &IdentityMeta::last_good_ip_unix_ms},
}};

// Reads one top-level object into a record; any callback answering false stops the parse and
// the caller falls back to the default record.
class MetaReader final : public json::json_sax_t {
 public:
  IdentityMeta meta;

  bool null() override { return scalar([](auto) { return false; }); }
  bool boolean(bool v) override {
    return scalar([&](auto m) {
      if constexpr (std::is_same_v<decltype(m), bool IdentityMeta::*>) {
        meta.*m = v;
        return true;
      }
      return false;
    });
  }
  bool number_integer(json::number_integer_t v) override { return integer(v < 0, static_cast<uint64_t>(v), v); }
  bool number_unsigned(json::number_unsigned_t v) override { return integer(false, v, 0); }
  bool number_float(json::number_float_t, const json::string_t&) override {
    return scalar([](auto) { return false; });
  }
  bool string(json::string_t& v) override {
    return scalar([&](auto m) {
      if constexpr (std::is_same_v<decltype(m), std::string IdentityMeta::*>) {
        meta.*m = std::move(v);
        return true;
      }
      return false;
    });
  }
  bool binary(json::binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool key(json::string_t& k) override {
    if (depth_ != 1) return true;
    if (!seen_.insert(k).second) return false;
    field_ = nullptr;
    for (const auto& f : kFields) {
      if (f.key == k) field_ = &f;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ != 0 && open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;                 // 1 while inside the record itself
  const Field* field_ = nullptr;  // the known field whose value comes next, if any
  std::unordered_set<std::string> seen_;

  // A value at the record's level goes to its field through `apply`; values of unknown keys
  // and anything nested inside them are ignored; the document itself must be an object.
  template <class F>
  bool scalar(F apply) {
    if (depth_ == 0) return false;
    if (depth_ > 1 || field_ == nullptr) return true;
    return std::visit(apply, field_->member);
  }
  bool open() {
    if (depth_ == 1 && field_ != nullptr) return false;  // a known field never holds a container
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool integer(bool negative, uint64_t magnitude_or_bits, int64_t signed_value) {
    return scalar([&](auto m) {
      using M = decltype(m);
      if constexpr (std::is_same_v<M, uint32_t IdentityMeta::*>) {
        if (negative || magnitude_or_bits > std::numeric_limits<uint32_t>::max()) return false;
        meta.*m = static_cast<uint32_t>(magnitude_or_bits);
        return true;
      } else if constexpr (std::is_same_v<M, uint64_t IdentityMeta::*>) {
        if (negative) return false;
        meta.*m = magnitude_or_bits;
        return true;
      } else if constexpr (std::is_same_v<M, int64_t IdentityMeta::*>) {
        if (negative) {
          meta.*m = signed_value;
          return true;
        }
        if (magnitude_or_bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        meta.*m = static_cast<int64_t>(magnitude_or_bits);
        return true;
      }
      return false;
    });
  }
};

std::string os_error(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::error_code(err, std::generic_category()).message();
}

std::optional<Bytes> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out;
  uint8_t buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Writes all bytes and forces them to disk; the error text on failure.
Expected<void> write_synced(const std::string& path, std::span<const uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error("create", path, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(os_error("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // Without this a crash soon after the rename can leave the target empty.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error("sync", path, err));
  }
  if (::close(fd) != 0) return fail(os_error("close", path, errno));
  return {};
}

// Makes the rename itself durable. Best effort: the new file is already in place and some file
// systems cannot sync a folder, so a failure here changes nothing for the caller.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::atomic<uint64_t> g_temp_counter{0};

Expected<void> write_atomic(const std::string& folder, const std::string& name, std::span<const uint8_t> bytes) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("create " + folder + ": " + ec.message());

  const std::string base = name.empty() || !utf8::valid(name) ? "store" : name;
  const std::string temp = folder + "/" + base + "." + std::to_string(::getpid()) + "." +
                           std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
  const std::string target = folder + "/" + name;
  if (auto w = write_synced(temp, bytes); !w) {
    ::unlink(temp.c_str());
    return w;
  }
  if (::rename(temp.c_str(), target.c_str()) == 0) {
    sync_folder(folder);
    return {};
  }
  const int first = errno;
  struct stat st;
  if (first == ENOENT && ::lstat(temp.c_str(), &st) != 0 && errno == ENOENT) {
    return fail(os_error("rename", temp, first));
  }
  // Something is in the way of the rename (an empty folder of that name, say): clear it, retry once.
  std::filesystem::remove(target, ec);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int second = errno;
    ::unlink(temp.c_str());
    return fail(os_error("rename", temp, second));
  }
  sync_folder(folder);
  return {};
}

// A temporary name write_atomic gives one of this store's files: the writer's process id, or
// none for any other name.
std::optional<pid_t> temporary_writer(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  std::string_view rest;
  for (std::string_view target : {std::string_view(kLeafFile), std::string_view(kMetaFile)}) {
    if (name.size() > target.size() + 1 && name.starts_with(target) && name[target.size()] == '.') {
      rest = name.substr(target.size() + 1);
    }
  }
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dot), counter = rest.substr(dot + 1);
  const auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (!digits(pid_text) || !digits(counter) || ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

std::string join(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

std::string encode_meta(const IdentityMeta& record) {
  IdentityMeta meta = record;
  meta.schema_version = 1;
  std::string out = "{";
  for (const auto& f : kFields) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += f.key;
    out += "\":";
    std::visit(
        [&](auto m) {
          const auto& v = meta.*m;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, std::string>) {
            // Texts come from the server and the host; any byte that is not UTF-8 is replaced
            // rather than making the record unwritable.
            out += json(v).dump(-1, ' ', false, json::error_handler_t::replace);
          } else {
            out += std::to_string(v);
          }
        },
        f.member);
  }
  out += '}';
  return out;
}

IdentityMeta decode_meta(std::string_view text) {
  MetaReader reader;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &reader)) return {};
  } catch (const json::exception&) {
    return {};
  }
  return reader.meta;
}

IdentityStore::IdentityStore(const std::string& persist_dir) : folder_(join(persist_dir, "identity")) {}

Expected<void> IdentityStore::save_identity(std::span<const uint8_t> leaf, const IdentityMeta& meta) const {
  if (auto w = write_atomic(folder_, kLeafFile, leaf); !w) return w;
  return save_meta(meta);
}

Expected<void> IdentityStore::save_meta(const IdentityMeta& meta) const {
  const std::string text = encode_meta(meta);
  return write_atomic(folder_, kMetaFile,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<Bytes> IdentityStore::load_leaf() const {
  auto leaf = read_file(join(folder_, kLeafFile));
  if (!leaf || leaf->empty()) return std::nullopt;
  return leaf;
}

IdentityMeta IdentityStore::load_meta() const {
  IdentityMeta meta;
  if (const auto bytes = read_file(join(folder_, kMetaFile))) {
    meta = decode_meta(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  if (meta.expires_at_unix_ms == 0) {
    const auto leaf = load_leaf();
    if (const auto cert = leaf ? der::parse_cert(*leaf) : std::nullopt) {
      meta.expires_at_unix_ms = cert->not_after_unix_ms;
      if (meta.serial.empty()) meta.serial = cert->serial;
    }
  }
  return meta;
}

// The store has no lock, so a temporary file may belong to a write in progress. Its writer's
// process id tells: a process that is gone will never rename it. The age guards a writer that
// shares the folder from another process-id namespace, whose id means nothing here; a write takes
// far less than a minute.
void IdentityStore::remove_abandoned_temporaries() const {
  constexpr time_t kMinimumAgeSeconds = 60;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<pid_t> writer = temporary_writer(entry->d_name);
    if (!writer || ::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    const std::string path = join(folder_, entry->d_name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime <= now - kMinimumAgeSeconds) {
      stale.push_back(path);
    }
  }
  ::closedir(dir);
  for (const std::string& path : stale) ::unlink(path.c_str());
}

Expected<void> IdentityStore::remove() const {
  for (const char* name : {kLeafFile, kMetaFile}) {
    const std::string path = join(folder_, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error("remove", path, errno));
  }
  return {};
}

}  // namespace norvale::identity::store
