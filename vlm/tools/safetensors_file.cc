/*
 * Maps checkpoint files into memory and turns their JSON headers into a map from tensor name to a
 * record pointing into the mapping. Both ways of opening build a fresh checkpoint and go through
 * AddFile, which maps one file, checks each header entry and adds its record; with an index, the
 * shards are added one by one and compared with what the index says. The caller's pointer is set
 * only after every check has passed. Values are converted only when a record is read, straight
 * from the mapped pages.
 */
#include "tools/safetensors_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/npu/runtime/half.h"

namespace gemma4 {
namespace {

using standin::ErrorCode;
using standin::Status;

// A header is a few hundred kilobytes even for sharded multi-billion
// parameter models; anything near this bound is a damaged or hostile file.
constexpr uint64_t kMaxHeaderBytes = uint64_t{100} << 20;
constexpr int kMaxDims = 8;

Status Bad(const std::string& label, const std::string& why) {
  return Status(ErrorCode::kBadFormat, label + ": " + why);
}

// Element size of a safetensors dtype; 0 for an unknown one.
int DtypeSize(const std::string& dtype, SafetensorsType* type) {
  *type = SafetensorsType::kOther;
  // Only BF16, F16 and F32 get a type of their own. The dtypes further down keep kOther, yet still
  // need their true size so that AddFile can check their byte counts.
  if (dtype == "BF16") {
    *type = SafetensorsType::kBFloat16;
    return 2;
  }
  if (dtype == "F16") {
    *type = SafetensorsType::kFloat16;
    return 2;
  }
  if (dtype == "F32") {
    *type = SafetensorsType::kFloat32;
    return 4;
  }
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" ||
      dtype == "F8_E5M2") {
    return 1;
  }
  return 0;
}

// 16-bit values of the file (little-endian, like the host) widened to
// float. One loop per type, with no test inside, so that the bfloat16 one
// vectorises: a checkpoint is read element by element through here.
template <float (*Widen)(uint16_t)>
void WidenHalves(const unsigned char* p, int64_t count, float* out) {
  for (int64_t i = 0; i < count; ++i) {
    // The bytes are copied because a tensor may start at an odd address, where a direct uint16_t
    // load would be undefined behaviour.
    uint16_t bits;
    std::memcpy(&bits, p + 2 * i, 2);
    out[i] = Widen(bits);
  }
}

}  // namespace

// The product starts at 1, so a scalar with its empty shape counts as one element, and a zero
// dimension makes the whole count 0. AddFile has bounded the shape, so the product fits in
// int64_t.
int64_t SafetensorsTensor::Elements() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Positions are in elements and scaled to bytes here: first = 10 of a BF16 tensor starts 20 bytes
// into its data, and of an F32 tensor 40 bytes.
void SafetensorsTensor::Read(int64_t first, int64_t count, float* out) const {
  switch (type) {
    case SafetensorsType::kFloat32:
      std::memcpy(out, data + 4 * first, 4 * static_cast<size_t>(count));
      return;
    case SafetensorsType::kBFloat16:
      WidenHalves<standin::BFloat16ToFloat>(data + 2 * first, count, out);
      return;
    case SafetensorsType::kFloat16:
      WidenHalves<standin::Float16ToFloat>(data + 2 * first, count, out);
      return;
    // No stored bytes are looked at for these types: the output is zeros and the caller gets no
    // error, so the type has to be checked beforehand.
    case SafetensorsType::kOther:
      std::fill(out, out + count, 0.0f);
      return;
  }
}

// Runs also for a half-built checkpoint that an opening function drops on an error, so each file
// mapped up to then is unmapped.
SafetensorsCheckpoint::~SafetensorsCheckpoint() {
  for (const Mapping& m : mappings_) munmap(m.base, m.size);
}

const SafetensorsTensor* SafetensorsCheckpoint::Find(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

void SafetensorsCheckpoint::Release(const unsigned char* data, uint64_t bytes) const {
  // An empty tensor has no pages of its own, and rounding its address down would drop a
  // neighbour's page for nothing.
  if (bytes == 0) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // madvise demands a page-aligned start, so the address is rounded down and the length grows to
  // match. With 4096-byte pages, 100 bytes at address 10000 become 1908 bytes from 8192.
  const auto begin = reinterpret_cast<uintptr_t>(data) / page * page;
  const auto end = reinterpret_cast<uintptr_t>(data) + bytes;
  // Read-only file pages: dropping them from this process loses nothing.
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Status SafetensorsCheckpoint::OpenFile(const std::string& path,
                                       std::unique_ptr<SafetensorsCheckpoint>* out) {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<SafetensorsCheckpoint> c(new SafetensorsCheckpoint());
  STANDIN_RETURN_IF_ERROR(c->AddFile(path, path));
  *out = std::move(c);
  return Status::Ok();
}

Status SafetensorsCheckpoint::Open(const std::string& dir,
                                   std::unique_ptr<SafetensorsCheckpoint>* out) {
  namespace fs = std::filesystem;
  const fs::path index_path = fs::path(dir) / "model.safetensors.index.json";
  if (!fs::exists(index_path)) return OpenFile((fs::path(dir) / "model.safetensors").string(), out);
  std::ifstream in(index_path);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json index = nlohmann::json::parse(text.str(), nullptr, false);
  // The order matters: an index that could not be opened or parsed is caught first, and contains()
  // must hold before the const lookup, which may not be used with a missing key.
  if (!in || index.is_discarded() || !index.is_object() || !index.contains("weight_map") ||
      !index["weight_map"].is_object()) {
    return Bad(index_path.string(), "not a JSON object with a \"weight_map\" object");
  }
  std::map<std::string, std::string> owner;  // tensor -> shard
  // Many tensors name the same shard; the set reduces them so that each file is mapped once.
  std::set<std::string> shards;
  for (const auto& [name, file] : index["weight_map"].items()) {
    if (!file.is_string()) return Bad(index_path.string(), "shard of '" + name + "' is no string");
    const std::string shard = file.get<std::string>();
    // Shard names are joined to the directory below, so a name with a slash, or one that is a
    // directory itself, is refused to keep the lookup inside that directory.
    if (shard.empty() || shard.find('/') != std::string::npos || shard == "." || shard == "..") {
      return Bad(index_path.string(), "shard name '" + shard + "' is not a file in " + dir);
    }
    owner[name] = shard;
    shards.insert(shard);
  }
  std::unique_ptr<SafetensorsCheckpoint> c(new SafetensorsCheckpoint());
  for (const std::string& shard : shards) {
    std::map<std::string, SafetensorsTensor> kept;
    // Sets the tensors of earlier shards aside, so that after AddFile the map holds this shard's
    // tensors alone and the loop can check each against the index. The swap at the end of the
    // round puts the merged map back.
    kept.swap(c->tensors_);
    STANDIN_RETURN_IF_ERROR(c->AddFile((fs::path(dir) / shard).string(), shard));
    for (auto& [name, tensor] : c->tensors_) {
      auto it = owner.find(name);
      // A tensor the index does not mention at all is refused too, not just one listed under
      // another shard.
      if (it == owner.end() || it->second != shard) {
        return Bad(shard, "holds '" + name + "', which the index places elsewhere");
      }
      if (!kept.emplace(name, tensor).second) {
        return Bad(shard, "'" + name + "' appears in more than one shard");
      }
    }
    c->tensors_.swap(kept);
  }
  // The opposite direction of the check in the loop above: every name the index lists must have
  // turned up. Together they make the index and the loaded tensors agree exactly.
  for (const auto& [name, shard] : owner) {
    if (c->tensors_.count(name) == 0) {
      return Bad(shard, "lacks '" + name + "', which the index places there");
    }
  }
  *out = std::move(c);
  return Status::Ok();
}

// Opens `path` but names the file as `label` in format errors, so shards are reported by their
// short name. Records are added to whatever tensors_ already holds.
Status SafetensorsCheckpoint::AddFile(const std::string& path, const std::string& label) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status(ErrorCode::kFileOpen, "cannot open " + path);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status(ErrorCode::kFileOpen, path + " is not a regular file");
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  // Besides rejecting a cut-off file, this keeps the mmap length above zero and `size - 8` below
  // from wrapping around.
  if (size < 8) {
    ::close(fd);
    return Status(ErrorCode::kTruncated, label + ": shorter than the 8-byte header length");
  }
  // The mapping stays valid after the descriptor is closed.
  void* base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return Status(ErrorCode::kFileRead, "cannot map " + path);
  // Recorded before the header is looked at, so that any error return below still leaves the
  // mapping to the destructor.
  mappings_.push_back({base, size});
  const auto* bytes = static_cast<const unsigned char*>(base);

  uint64_t header_bytes = 0;
  std::memcpy(&header_bytes, bytes, 8);
  if (header_bytes > kMaxHeaderBytes) {
    return Bad(label, "header length " + std::to_string(header_bytes) + " exceeds 100 MiB");
  }
  if (header_bytes > size - 8) {
    return Status(ErrorCode::kTruncated, label + ": header length " + std::to_string(header_bytes) +
                                             " runs past the end of the file");
  }
  // With exceptions off, a syntax error yields a discarded value, which the next test turns into a
  // status.
  const nlohmann::json header = nlohmann::json::parse(bytes + 8, bytes + 8 + header_bytes, nullptr,
                                                      /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object()) {
    return Bad(label, "the header is not a JSON object");
  }
  const uint64_t data_start = 8 + header_bytes;
  const uint64_t data_size = size - data_start;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [begin, end) per tensor
  std::vector<std::string> range_names;
  for (const auto& [name, entry] : header.items()) {
    // This key holds free-form text about the file, not a tensor.
    if (name == "__metadata__") continue;
    if (!entry.is_object() || !entry.contains("dtype") || !entry["dtype"].is_string() ||
        !entry.contains("shape") || !entry["shape"].is_array() || !entry.contains("data_offsets") ||
        !entry["data_offsets"].is_array() || entry["data_offsets"].size() != 2) {
      return Bad(label, "entry '" + name + "' lacks dtype, shape or data_offsets");
    }
    SafetensorsTensor t;
    t.name = name;
    t.dtype = entry["dtype"].get<std::string>();
    const int size_of = DtypeSize(t.dtype, &t.type);
    if (size_of == 0) return Bad(label, "'" + name + "' has unknown dtype " + t.dtype);
    if (entry["shape"].size() > kMaxDims) return Bad(label, "'" + name + "' has too many dims");
    uint64_t elements = 1;
    for (const auto& d : entry["shape"]) {
      // Negative numbers, fractions and strings all fail this test.
      if (!d.is_number_unsigned()) return Bad(label, "'" + name + "' has a bad shape");
      const uint64_t v = d.get<uint64_t>();
      // Dividing the limit tests the product before it is formed, so it cannot overflow: with
      // elements at 2^20 and v = 2^23, the quotient is 2^19, which is smaller, and the shape is
      // refused. The v != 0 test avoids dividing by zero and lets empty tensors through.
      if (v > (uint64_t{1} << 40) || (v != 0 && elements > (uint64_t{1} << 42) / v)) {
        return Bad(label, "'" + name + "' has an implausibly large shape");
      }
      elements *= v;
      t.shape.push_back(static_cast<int64_t>(v));
    }
    const auto& offsets = entry["data_offsets"];
    if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned()) {
      return Bad(label, "'" + name + "' has bad data_offsets");
    }
    const uint64_t begin = offsets[0].get<uint64_t>();
    const uint64_t end = offsets[1].get<uint64_t>();
    // Offsets count from the end of the header. Testing begin > end first means that `end - begin`
    // below cannot wrap.
    if (begin > end || end > data_size) {
      return Bad(label, "'" + name + "' has data_offsets [" + std::to_string(begin) + ", " +
                            std::to_string(end) + "] outside the " + std::to_string(data_size) +
                            "-byte data region");
    }
    // A BF16 tensor of shape [3, 4] must span exactly 12 * 2 = 24 bytes. This is what lets Read
    // trust the shape for its bounds.
    if (end - begin != elements * static_cast<uint64_t>(size_of)) {
      return Bad(label, "'" + name + "' holds " + std::to_string(end - begin) + " bytes, but " +
                            t.dtype + " of its shape needs " +
                            std::to_string(elements * static_cast<uint64_t>(size_of)));
    }
    // With a 120-byte header, data_start is 128, so a tensor whose begin is 64 lies 192 bytes into
    // the file.
    t.data = bytes + data_start + begin;
    t.bytes = end - begin;
    ranges.emplace_back(begin, end);
    range_names.push_back(name);
    if (!tensors_.emplace(name, std::move(t)).second) {
      return Bad(label, "'" + name + "' appears twice");
    }
  }
  std::vector<size_t> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted instead of the ranges, so each range still finds its name in range_names.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a] < ranges[b]; });
  for (size_t i = 1; i < order.size(); ++i) {
    const auto& prev = ranges[order[i - 1]];
    const auto& cur = ranges[order[i]];
    if (cur.first < prev.second && cur.first != cur.second) {
      return Bad(label,
                 "'" + range_names[order[i]] + "' overlaps '" + range_names[order[i - 1]] + "'");
    }
  }
  return Status::Ok();
}

}  // namespace gemma4
