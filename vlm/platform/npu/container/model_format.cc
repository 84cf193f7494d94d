/*
 * Converts the fixed 64-byte header and the JSON manifest of a model file between bytes and
 * structs, refusing input that breaks the format. A reader calls DecodeModelHeader first, because
 * ParseManifest bounds each blob by the region the header gives. ParseManifest hands each graph
 * entry to ParseGraph and each blob entry to ParseBlob, then compares the blobs with one another.
 * Results go straight into the caller's structs, so after an error these may be partly filled.
 * Blob bytes are not read here: their checksums are carried along, not compared.
 */
#include "platform/npu/container/model_format.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>

#include "platform/npu/container/crc32.h"

namespace standin {
namespace {

using nlohmann::json;

// The call sites name T explicitly, since it alone fixes how many bytes are written: Put<uint16_t>
// at 8 fills bytes 8 and 9.
template <typename T>
void Put(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof(T));  // the file is little-endian, as is every target
}

template <typename T>
T Get(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

Status Bad(const std::string& why) { return Status(ErrorCode::kBadFormat, why); }

// The range leaves out the space (0x20) and DEL (0x7F). Bytes of 0x80 and above fail whether char
// is signed or not: they are either negative, so below 0x21, or above 0x7E.
bool IsPrintableName(std::string_view name, size_t max_bytes) {
  if (name.empty() || name.size() > max_bytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Reads member `key` of `object` as a string; false if absent or not a string.
bool GetString(const json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool GetInt(const json& object, const char* key, int64_t* out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  // The JSON library keeps non-negative parsed integers as unsigned 64-bit values, and
  // get<int64_t> converts without a range check. Without this test 9223372036854775808 would come
  // out as a negative number.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  *out = it->get<int64_t>();
  return true;
}

bool GetUint(const json& object, const char* key, uint64_t* out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return false;
  *out = it->get<uint64_t>();
  return true;
}

// Applies GetInt's range rule to each element. An empty array is accepted, so a caller that needs
// entries has to check for them itself, as ParseBlob does.
bool GetIntArray(const json& object, const char* key, std::vector<int64_t>* out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return false;
  out->clear();
  for (const json& v : *it) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
    out->push_back(v.get<int64_t>());
  }
  return true;
}

Status ParseTensor(const json& j, TensorDesc* t) {
  if (!j.is_object()) return Bad("tensor entry is not an object");
  if (!GetString(j, "name", &t->name)) return Bad("tensor without a string \"name\"");
  int64_t type = 0;
  if (!GetInt(j, "type", &type) || type < INT32_MIN || type > INT32_MAX) {
    return Bad("tensor '" + t->name + "' without an integer \"type\"");
  }
  t->type = static_cast<int32_t>(type);
  if (!GetIntArray(j, "dims", &t->dims)) return Bad("tensor '" + t->name + "' without \"dims\"");
  if (!GetIntArray(j, "strides", &t->strides)) {
    return Bad("tensor '" + t->name + "' without \"strides\"");
  }
  if (!GetInt(j, "aligned_bytes", &t->aligned_bytes)) {
    return Bad("tensor '" + t->name + "' without \"aligned_bytes\"");
  }
  return t->Validate();
}

Status ParseTensorList(const json& graph, const char* key, std::vector<TensorDesc>* out) {
  auto it = graph.find(key);
  if (it == graph.end() || !it->is_array()) return Bad(std::string("no \"") + key + "\" array");
  if (it->size() > kMaxGraphTensors) return Bad(std::string("too many ") + key);
  out->resize(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    Status s = ParseTensor((*it)[i], &(*out)[i]);
    if (!s.ok()) return s.WithContext(std::string(key) + " " + std::to_string(i));
  }
  return Status::Ok();
}

Status ParseGraph(const json& j, GraphSpec* g) {
  if (!j.is_object()) return Bad("graph entry is not an object");
  if (!GetString(j, "name", &g->name) || !IsPrintableName(g->name, kMaxGraphNameBytes)) {
    return Bad("graph without a valid \"name\" (1..255 printable ASCII bytes)");
  }
  // Defined only after the name has passed, so that messages quote a printable name. The last line
  // passes its status through ctx even on success, which relies on WithContext keeping an OK
  // status OK.
  auto ctx = [g](const Status& s) { return s.WithContext("graph '" + g->name + "'"); };
  if (!GetString(j, "kind", &g->kind) || !IsPrintableName(g->kind, kMaxGraphNameBytes)) {
    return ctx(Bad("no valid \"kind\""));
  }
  auto config = j.find("config");
  if (config == j.end()) {
    g->config = json::object();
  } else if (!config->is_object()) {
    return ctx(Bad("\"config\" is not an object"));
  } else {
    g->config = *config;
  }
  Status s = ParseTensorList(j, "inputs", &g->inputs);
  if (s.ok()) s = ParseTensorList(j, "outputs", &g->outputs);
  return ctx(s);
}

// Checks [offset, offset + size) against the blob region and alignment.
Status CheckRange(uint64_t offset, uint64_t size, uint64_t data_offset, uint64_t data_size,
                  const char* what) {
  if (offset % kBlobAlignment != 0) return Bad(std::string(what) + " offset not 64-byte aligned");
  // The tests run left to right so that neither subtraction can wrap, and no sum offset + size is
  // formed that could overflow. With data_offset 64 and data_size 128, a 64-byte blob at 128
  // passes (64 > 64 is false), while one at 192 fails (128 > 64).
  if (offset < data_offset || size > data_size || offset - data_offset > data_size - size) {
    return Bad(std::string(what) + " outside the blob region");
  }
  return Status::Ok();
}

Status ParseBlob(const json& j, uint64_t data_offset, uint64_t data_size, BlobInfo* b) {
  if (!j.is_object()) return Bad("blob entry is not an object");
  if (!GetString(j, "name", &b->name) || !IsPrintableName(b->name, kMaxBlobNameBytes)) {
    return Bad("blob without a valid \"name\" (1..255 printable ASCII bytes)");
  }
  auto ctx = [b](const Status& s) { return s.WithContext("blob '" + b->name + "'"); };
  std::string type;
  if (!GetString(j, "type", &type)) return ctx(Bad("no \"type\""));
  std::optional<BlobType> parsed = ParseBlobType(type);
  if (!parsed) return ctx(Bad("unknown type \"" + type + "\""));
  b->type = *parsed;
  if (!GetIntArray(j, "dims", &b->dims) || b->dims.empty() ||
      b->dims.size() > static_cast<size_t>(kMaxBlobDims)) {
    return ctx(Bad("\"dims\" must hold 1..8 integers"));
  }
  int64_t count = 1;
  for (int64_t d : b->dims) {
    // Dividing the limit by the product so far keeps count at or below 2^40 without multiplying
    // first. With count at 2^30 the next dimension may be at most 1024. Refusing d < 1 also keeps
    // the divisor from becoming zero.
    if (d < 1 || d > (int64_t{1} << 40) / count) return ctx(Bad("bad dimension"));
    count *= d;
  }
  int64_t crc = 0;
  if (!GetUint(j, "offset", &b->offset) || !GetUint(j, "size", &b->size) ||
      !GetInt(j, "crc32", &crc) || crc < 0 || crc > UINT32_MAX) {
    return ctx(Bad("needs integer \"offset\", \"size\" and \"crc32\""));
  }
  b->crc32 = static_cast<uint32_t>(crc);
  // count is at most 2^40 and an element at most 4 bytes, so the product fits in 64 bits. An f16
  // blob with dims 3 and 5 must state 15 x 2 = 30 bytes.
  if (b->size != static_cast<uint64_t>(count) * BlobTypeSize(b->type)) {
    return ctx(Bad("size does not match dims and type"));
  }
  STANDIN_RETURN_IF_ERROR(ctx(CheckRange(b->offset, b->size, data_offset, data_size, "data")));
  auto scales = j.find("scales");
  // Scales are tied to i8 in both directions: required there, refused elsewhere. ParseManifest and
  // SerializeManifest rely on this when they look at the type alone to decide whether the scale
  // fields count.
  if (b->type != BlobType::kInt8) {
    if (scales != j.end()) return ctx(Bad("only i8 blobs carry \"scales\""));
    return Status::Ok();
  }
  if (scales == j.end() || !scales->is_object()) return ctx(Bad("i8 blob without \"scales\""));
  if (!GetUint(*scales, "offset", &b->scales_offset) ||
      !GetUint(*scales, "size", &b->scales_size) || !GetInt(*scales, "crc32", &crc) || crc < 0 ||
      crc > UINT32_MAX) {
    return ctx(Bad("\"scales\" needs integer \"offset\", \"size\" and \"crc32\""));
  }
  b->scales_crc32 = static_cast<uint32_t>(crc);
  if (b->scales_size != static_cast<uint64_t>(b->Rows()) * 4) {
    return ctx(Bad("scales size is not 4 bytes per row"));
  }
  return ctx(CheckRange(b->scales_offset, b->scales_size, data_offset, data_size, "scales"));
}

json TensorToJson(const TensorDesc& t) {
  return json{{"name", t.name},
              {"type", t.type},
              {"dims", t.dims},
              {"strides", t.strides},
              {"aligned_bytes", t.aligned_bytes}};
}

}  // namespace

std::array<unsigned char, kModelHeaderBytes> EncodeModelHeader(const ModelHeader& h) {
  std::array<unsigned char, kModelHeaderBytes> b{};
  std::memcpy(b.data(), kModelMagic.data(), kModelMagic.size());
  Put<uint16_t>(&b[8], h.version_major);
  Put<uint16_t>(&b[10], h.version_minor);
  Put<uint32_t>(&b[12], kModelHeaderBytes);
  Put<uint64_t>(&b[16], h.file_size);
  Put<uint64_t>(&b[24], h.data_offset);
  Put<uint64_t>(&b[32], h.data_size);
  Put<uint64_t>(&b[40], h.manifest_offset);
  Put<uint64_t>(&b[48], h.manifest_size);
  Put<uint32_t>(&b[56], h.manifest_crc32);
  // Has to come last, since it covers the 60 bytes before it. Changing a field afterwards would
  // make DecodeModelHeader report a checksum mismatch.
  Put<uint32_t>(&b[60], Crc32(0, b.data(), 60));
  return b;
}

Status DecodeModelHeader(const unsigned char* b, uint64_t actual_file_size, ModelHeader* h) {
  if (actual_file_size < kModelHeaderBytes) {
    return Status(ErrorCode::kTruncated, "file of " + std::to_string(actual_file_size) +
                                             " bytes is shorter than the 64-byte header");
  }
  // The magic is tested before the checksum so that some other kind of file is reported as such
  // and not as a damaged model.
  if (std::memcmp(b, kModelMagic.data(), kModelMagic.size()) != 0) {
    return Bad("not a model file (bad magic)");
  }
  if (Get<uint32_t>(&b[60]) != Crc32(0, b, 60)) {
    return Status(ErrorCode::kChecksumMismatch, "header checksum mismatch");
  }
  h->version_major = Get<uint16_t>(&b[8]);
  h->version_minor = Get<uint16_t>(&b[10]);
  if (h->version_major != kModelVersionMajor) {
    return Status(ErrorCode::kUnsupportedVersion,
                  "file version " + std::to_string(h->version_major) + "." +
                      std::to_string(h->version_minor) + ", this reader knows " +
                      std::to_string(kModelVersionMajor) + ".x");
  }
  if (Get<uint32_t>(&b[12]) != kModelHeaderBytes) return Bad("header size is not 64");
  h->file_size = Get<uint64_t>(&b[16]);
  h->data_offset = Get<uint64_t>(&b[24]);
  h->data_size = Get<uint64_t>(&b[32]);
  h->manifest_offset = Get<uint64_t>(&b[40]);
  h->manifest_size = Get<uint64_t>(&b[48]);
  h->manifest_crc32 = Get<uint32_t>(&b[56]);
  // The declared size must equal the real one. The two directions get different codes, so a caller
  // can tell an incomplete copy (kTruncated) from trailing bytes (kBadFormat).
  if (actual_file_size < h->file_size) {
    return Status(ErrorCode::kTruncated, "file has " + std::to_string(actual_file_size) +
                                             " bytes, header says " + std::to_string(h->file_size));
  }
  if (actual_file_size > h->file_size) {
    return Bad("file has " + std::to_string(actual_file_size - h->file_size) +
               " bytes after its declared end");
  }
  // offset <= file_size is tested before the subtraction, which would wrap otherwise. Both regions
  // thus end within file_size, which is why the sums in the overlap test below can't overflow.
  auto inside = [h](uint64_t offset, uint64_t size) {
    return offset >= kModelHeaderBytes && offset <= h->file_size && size <= h->file_size - offset;
  };
  if (!inside(h->data_offset, h->data_size) || h->data_offset % kBlobAlignment != 0) {
    return Bad("blob region outside the file or not 64-byte aligned");
  }
  if (!inside(h->manifest_offset, h->manifest_size) || h->manifest_size == 0 ||
      h->manifest_size > kMaxManifestBytes) {
    return Bad("manifest region outside the file or of a bad size");
  }
  // Two half-open ranges overlap when each starts before the other ends. Data at 64 with 128 bytes
  // ends at 192, so a manifest at 192 is accepted and one at 191 is not.
  const bool overlap = h->manifest_offset < h->data_offset + h->data_size &&
                       h->data_offset < h->manifest_offset + h->manifest_size;
  if (overlap) return Bad("manifest overlaps the blob region");
  return Status::Ok();
}

const char* BlobTypeName(BlobType type) {
  switch (type) {
    case BlobType::kFloat32:
      return "f32";
    case BlobType::kFloat16:
      return "f16";
    case BlobType::kBFloat16:
      return "bf16";
    case BlobType::kInt8:
      return "i8";
    case BlobType::kUInt8:
      return "u8";
  }
  return "?";
}

// Compares against BlobTypeName so that both directions share one spelling. A new type has to be
// added to this list too, or its name is written but not recognised on reading.
std::optional<BlobType> ParseBlobType(std::string_view name) {
  for (BlobType t : {BlobType::kFloat32, BlobType::kFloat16, BlobType::kBFloat16, BlobType::kInt8,
                     BlobType::kUInt8}) {
    if (name == BlobTypeName(t)) return t;
  }
  return std::nullopt;
}

int BlobTypeSize(BlobType type) {
  switch (type) {
    case BlobType::kFloat32:
      return 4;
    case BlobType::kFloat16:
    case BlobType::kBFloat16:
      return 2;
    case BlobType::kInt8:
    case BlobType::kUInt8:
      return 1;
  }
  return 1;
}

int64_t BlobInfo::ElementCount() const {
  int64_t count = 1;
  for (int64_t d : dims) count *= d;
  return count;
}

int64_t BlobInfo::Rows() const {
  int64_t rows = 1;
  // Written as k + 1 < size() because size() - 1 would wrap for empty dims. Dims 3, 4, 5 give 3 x
  // 4 = 12 rows.
  for (size_t k = 0; k + 1 < dims.size(); ++k) rows *= dims[k];
  return rows;
}

Status ParseManifest(std::string_view text, uint64_t data_offset, uint64_t data_size,
                     Manifest* manifest) {
  json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return Bad("manifest is not valid JSON");
  if (!root.is_object()) return Bad("manifest is not a JSON object");
  auto graphs = root.find("graphs");
  if (graphs == root.end() || !graphs->is_array()) return Bad("manifest without \"graphs\"");
  if (graphs->size() > kMaxGraphs) return Bad("more than 256 graphs");
  auto blobs = root.find("blobs");
  if (blobs == root.end() || !blobs->is_array()) return Bad("manifest without \"blobs\"");
  if (blobs->size() > kMaxBlobs) return Bad("too many blobs");
  auto metadata = root.find("metadata");
  if (metadata != root.end()) {
    if (!metadata->is_object()) return Bad("\"metadata\" is not an object");
    for (const auto& [key, value] : metadata->items()) {
      if (!value.is_string()) return Bad("metadata value '" + key + "' is not a string");
    }
    manifest->metadata = *metadata;
  }

  manifest->graphs.resize(graphs->size());
  // The set holds views into the names in manifest->graphs. That works because the vector got its
  // full size above and isn't resized while the set is in use; growing it inside the loop could
  // move the strings and leave the views dangling. The blob names below follow the same pattern.
  std::set<std::string_view> graph_names;
  for (size_t i = 0; i < graphs->size(); ++i) {
    STANDIN_RETURN_IF_ERROR(ParseGraph((*graphs)[i], &manifest->graphs[i]));
    if (!graph_names.insert(manifest->graphs[i].name).second) {
      return Status(ErrorCode::kDuplicateGraph, "graph '" + manifest->graphs[i].name + "'");
    }
  }

  // Every blob's data and scales ranges, to prove that none overlap.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  manifest->blobs.resize(blobs->size());
  std::set<std::string_view> blob_names;
  for (size_t i = 0; i < blobs->size(); ++i) {
    BlobInfo& b = manifest->blobs[i];
    STANDIN_RETURN_IF_ERROR(ParseBlob((*blobs)[i], data_offset, data_size, &b));
    if (!blob_names.insert(b.name).second) return Bad("duplicate blob name '" + b.name + "'");
    ranges.emplace_back(b.offset, b.size);
    if (b.type == BlobType::kInt8) ranges.emplace_back(b.scales_offset, b.scales_size);
  }
  // After sorting by offset it is enough to compare neighbours: a range that reaches into a later
  // one also reaches into the next. Ranges 64+64 and 128+64 only touch and pass, while 64+100 ends
  // at 164 and collides with one at 128.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].first + ranges[i - 1].second) {
      return Bad("blob ranges overlap at offset " + std::to_string(ranges[i].first));
    }
  }
  return Status::Ok();
}

// Writes the same keys that ParseManifest reads, with offsets as absolute file positions, so the
// two must change together: the fuzz target traps if the serialised form of a parsed manifest is
// refused.
std::string SerializeManifest(const Manifest& m) {
  json graphs = json::array();
  for (const GraphSpec& g : m.graphs) {
    json inputs = json::array();
    json outputs = json::array();
    for (const TensorDesc& t : g.inputs) inputs.push_back(TensorToJson(t));
    for (const TensorDesc& t : g.outputs) outputs.push_back(TensorToJson(t));
    graphs.push_back(json{{"name", g.name},
                          {"kind", g.kind},
                          {"config", g.config},
                          {"inputs", std::move(inputs)},
                          {"outputs", std::move(outputs)}});
  }
  json blobs = json::array();
  for (const BlobInfo& b : m.blobs) {
    json entry{{"name", b.name}, {"type", BlobTypeName(b.type)},
               {"dims", b.dims}, {"offset", b.offset},
               {"size", b.size}, {"crc32", b.crc32}};
    if (b.type == BlobType::kInt8) {
      entry["scales"] =
          json{{"offset", b.scales_offset}, {"size", b.scales_size}, {"crc32", b.scales_crc32}};
    }
    blobs.push_back(std::move(entry));
  }
  json root{{"graphs", std::move(graphs)}, {"blobs", std::move(blobs)}};
  if (!m.metadata.empty()) root["metadata"] = m.metadata;
  // An indent of -1 gives text without line breaks. The replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default handler would throw an exception.
  return root.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace standin
