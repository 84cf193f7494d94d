/*
 * Writes a model file front to back into a temporary file beside the target and renames it into
 * place once complete. Create reserves the header's 64 bytes; blobs follow, each through
 * BeginBlob, AppendBlobData and EndBlob or through AddBlob, which runs all three; Finish appends
 * the manifest, fills in the header and renames. AddGraph and SetMetadata only collect data in
 * manifest_ for Finish. position_ counts the bytes accepted so far, including those still waiting
 * in pending_, and so gives the blobs' file offsets. The first I/O error is kept in failure_ and
 * stops later steps.
 */
#include "platform/npu/container/model_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/npu/container/crc32.h"

namespace standin {
namespace {

// Has to match the name rule of the manifest parser: a name accepted here but refused there would
// only come to light in Finish.
bool IsPrintableName(const std::string& name, size_t max_bytes) {
  if (name.empty() || name.size() > max_bytes) return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The file is written in chunks of this size, each starting at a multiple
// of it. A large write lets the kernel cache the file in large folios, and
// only a file cached that way can be mapped with 2 MiB pages (ModelFile maps
// it so). Written in small pieces, a fresh model stays on 4 KiB pages until
// it leaves the page cache, and a decode step on the e2b model took 10-25%
// longer.
constexpr size_t kWriteChunk = size_t{8} << 20;

Status IoError(const std::string& what) {
  return Status(ErrorCode::kFileRead, what + ": " + std::strerror(errno));
}

}  // namespace

Status ModelWriter::Create(const std::string& path, std::unique_ptr<ModelWriter>* out) {
  std::unique_ptr<ModelWriter> w(new ModelWriter());
  w->path_ = path;
  // The temporary file sits in the target's directory because rename can't move a file across
  // filesystems.
  std::string templ = path + ".tmp-XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  int fd = ::mkstemp(buffer.data());
  if (fd < 0) return Status(ErrorCode::kFileOpen, path + ": " + std::strerror(errno));
  w->fd_ = fd;
  ::fchmod(fd, 0644);  // mkstemp creates 0600; models are read by other users
  w->temp_path_ = buffer.data();
  // The header is written last; reserve its place.
  unsigned char zeros[kModelHeaderBytes] = {};
  STANDIN_RETURN_IF_ERROR(w->Write(zeros, sizeof(zeros)));
  *out = std::move(w);
  return Status::Ok();
}

// finished_ becomes true only after the rename, so a writer that failed or was abandoned removes
// its temporary file and leaves the target path alone.
ModelWriter::~ModelWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!finished_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Status ModelWriter::Fail(Status status) {
  if (failure_.ok()) failure_ = status;
  return status;
}

Status ModelWriter::Write(const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    // Direct writes need an empty pending_; otherwise they would overtake the buffered bytes. With
    // 64 bytes pending, a 20 MiB write first fills the buffer with 8 MiB - 64 and flushes it, then
    // writes 8 MiB directly and buffers the last 4 MiB + 64.
    if (pending_.empty() && bytes >= kWriteChunk) {  // whole chunks need no copy
      const size_t whole = bytes - bytes % kWriteChunk;
      STANDIN_RETURN_IF_ERROR(WriteOut(p, whole));
      p += whole;
      bytes -= whole;
      position_ += whole;
      continue;
    }
    const size_t take = std::min(bytes, kWriteChunk - pending_.size());
    pending_.insert(pending_.end(), p, p + take);
    p += take;
    bytes -= take;
    position_ += take;
    if (pending_.size() == kWriteChunk) STANDIN_RETURN_IF_ERROR(Flush());
  }
  return Status::Ok();
}

Status ModelWriter::Flush() {
  STANDIN_RETURN_IF_ERROR(WriteOut(pending_.data(), pending_.size()));
  pending_.clear();
  return Status::Ok();
}

// write may take fewer bytes than asked, so the loop goes on with the rest. position_ isn't
// touched here, because Write has to count buffered bytes too.
Status ModelWriter::WriteOut(const unsigned char* p, size_t bytes) {
  while (bytes > 0) {
    ssize_t n = ::write(fd_, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(IoError(temp_path_));
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return Status::Ok();
}

Status ModelWriter::PadToAlignment() {
  static constexpr unsigned char kZeros[kBlobAlignment] = {};
  // The outer modulo turns a pad of 64 into 0 when the position is already aligned. From position
  // 100 it gives 64 - 36 = 28 zeros, up to 128.
  const uint64_t pad = (kBlobAlignment - position_ % kBlobAlignment) % kBlobAlignment;
  return Write(kZeros, pad);
}

// Refusals happen before anything is stored and don't set failure_, so the caller can go on with
// another graph. Nothing is written to the file, so the call also works while a blob is open.
Status ModelWriter::AddGraph(GraphSpec graph) {
  if (!failure_.ok()) return failure_;
  if (finished_) return Status(ErrorCode::kInvalidArgument, "writer already finished");
  if (!IsPrintableName(graph.name, kMaxGraphNameBytes) ||
      !IsPrintableName(graph.kind, kMaxGraphNameBytes)) {
    return Status(ErrorCode::kBadFormat, "graph and kind names need 1..255 printable bytes");
  }
  if (graph_names_.count(graph.name) > 0) {
    return Status(ErrorCode::kDuplicateGraph, "graph '" + graph.name + "'");
  }
  if (!graph.config.is_object()) {
    return Status(ErrorCode::kBadFormat, "graph '" + graph.name + "': config is not an object");
  }
  if (graph.inputs.size() > kMaxGraphTensors || graph.outputs.size() > kMaxGraphTensors) {
    return Status(ErrorCode::kBadFormat, "graph '" + graph.name + "': too many tensors");
  }
  for (const auto* list : {&graph.inputs, &graph.outputs}) {
    for (const TensorDesc& t : *list) {
      Status s = t.Validate();
      if (!s.ok()) return s.WithContext("graph '" + graph.name + "'");
    }
  }
  if (manifest_.graphs.size() >= kMaxGraphs) {
    return Status(ErrorCode::kBadFormat, "more than 256 graphs");
  }
  // The name is recorded before the move, which may leave graph.name empty.
  graph_names_.insert(graph.name);
  manifest_.graphs.push_back(std::move(graph));
  return Status::Ok();
}

Status ModelWriter::AddBlob(const std::string& name, BlobType type, std::vector<int64_t> dims,
                            const void* data, size_t bytes, const float* row_scales) {
  // Everything that can be refused is checked before the first byte is
  // written, so that a refused blob leaves the writer as it was.
  if ((type == BlobType::kInt8) != (row_scales != nullptr)) {
    return Status(ErrorCode::kInvalidArgument,
                  "blob '" + name + "': i8 blobs and only they take row scales");
  }
  uint64_t expected = BlobTypeSize(type);
  for (int64_t d : dims) {
    if (d < 1 || d > (int64_t{1} << 40)) {
      return Status(ErrorCode::kBadFormat, "blob '" + name + "': bad dimension");
    }
    expected *= static_cast<uint64_t>(d);
    if (expected > (uint64_t{1} << 42)) {
      return Status(ErrorCode::kBadFormat, "blob '" + name + "': too large");
    }
  }
  // Empty dims skip this comparison because BeginBlob refuses them before it writes anything. For
  // f32 with dims 2 and 3, expected is 4 x 2 x 3 = 24 bytes.
  if (!dims.empty() && bytes != expected) {
    return Status(ErrorCode::kInvalidArgument, "blob '" + name + "': " + std::to_string(bytes) +
                                                   " bytes given, " + std::to_string(expected) +
                                                   " expected");
  }
  STANDIN_RETURN_IF_ERROR(BeginBlob(name, type, std::move(dims)));
  STANDIN_RETURN_IF_ERROR(AppendBlobData(data, bytes));
  return EndBlob(row_scales);
}

Status ModelWriter::BeginBlob(const std::string& name, BlobType type, std::vector<int64_t> dims) {
  if (!failure_.ok()) return failure_;
  if (finished_ || in_blob_) {
    return Status(ErrorCode::kInvalidArgument, "BeginBlob while a blob is open or after Finish");
  }
  if (!IsPrintableName(name, kMaxBlobNameBytes)) {
    return Status(ErrorCode::kBadFormat, "blob names need 1..255 printable bytes");
  }
  if (blob_names_.count(name) > 0) {
    return Status(ErrorCode::kBadFormat, "duplicate blob name '" + name + "'");
  }
  if (dims.empty() || dims.size() > static_cast<size_t>(kMaxBlobDims)) {
    return Status(ErrorCode::kBadFormat, "blob '" + name + "': 1..8 dimensions");
  }
  int64_t count = 1;
  for (int64_t d : dims) {
    if (d < 1 || d > (int64_t{1} << 40) / count) {
      return Status(ErrorCode::kBadFormat, "blob '" + name + "': bad dimension");
    }
    count *= d;
  }
  // Padding is the first step that writes, so it follows all the refusals above. It must precede
  // the reading of position_, which becomes the blob's absolute offset: the first blob lands at
  // 64, right after the header.
  STANDIN_RETURN_IF_ERROR(PadToAlignment());
  current_ = BlobInfo();
  current_.name = name;
  current_.type = type;
  current_.dims = std::move(dims);
  current_.offset = position_;
  current_.size = static_cast<uint64_t>(count) * BlobTypeSize(type);
  current_written_ = 0;
  current_crc_ = 0;
  in_blob_ = true;
  return Status::Ok();
}

Status ModelWriter::AppendBlobData(const void* data, size_t bytes) {
  if (!failure_.ok()) return failure_;
  if (!in_blob_) return Status(ErrorCode::kInvalidArgument, "AppendBlobData without BeginBlob");
  if (bytes > current_.size - current_written_) {
    return Status(ErrorCode::kInvalidArgument,
                  "blob '" + current_.name + "': more bytes than its dims and type hold");
  }
  if (bytes == 0) return Status::Ok();
  if (data == nullptr) return Status(ErrorCode::kNullArgument, "blob data");
  current_crc_ = Crc32(current_crc_, data, bytes);
  current_written_ += bytes;
  return Write(data, bytes);
}

Status ModelWriter::EndBlob(const float* row_scales) {
  if (!failure_.ok()) return failure_;
  if (!in_blob_) return Status(ErrorCode::kInvalidArgument, "EndBlob without BeginBlob");
  // A blob that is still short stays open, so the caller can append the rest and call EndBlob
  // again.
  if (current_written_ != current_.size) {
    return Status(ErrorCode::kInvalidArgument,
                  "blob '" + current_.name + "': " + std::to_string(current_written_) + " of " +
                      std::to_string(current_.size) + " bytes written");
  }
  const bool is_int8 = current_.type == BlobType::kInt8;
  if (is_int8 != (row_scales != nullptr)) {
    return Status(ErrorCode::kInvalidArgument,
                  "blob '" + current_.name + "': i8 blobs and only they take row scales");
  }
  current_.crc32 = current_crc_;
  if (is_int8) {
    // Scales need an aligned offset of their own. An i8 blob with dims 3 and 4 at offset 64 ends
    // at 76, so its three scales start at 128 and take 12 bytes.
    STANDIN_RETURN_IF_ERROR(PadToAlignment());
    current_.scales_offset = position_;
    current_.scales_size = static_cast<uint64_t>(current_.Rows()) * sizeof(float);
    current_.scales_crc32 = Crc32(0, row_scales, current_.scales_size);
    STANDIN_RETURN_IF_ERROR(Write(row_scales, current_.scales_size));
  }
  in_blob_ = false;
  blob_names_.insert(current_.name);
  manifest_.blobs.push_back(std::move(current_));
  return Status::Ok();
}

void ModelWriter::SetMetadata(const std::string& key, const std::string& value) {
  manifest_.metadata[key] = value;
}

Status ModelWriter::Finish() {
  if (!failure_.ok()) return failure_;
  if (finished_ || in_blob_) {
    return Status(ErrorCode::kInvalidArgument, "Finish twice or with a blob open");
  }
  // Aligns the manifest's start. This padding counts towards data_size, so the blob region ends
  // exactly where the manifest begins.
  STANDIN_RETURN_IF_ERROR(PadToAlignment());
  ModelHeader header;
  header.data_offset = kModelHeaderBytes;
  header.data_size = position_ - kModelHeaderBytes;
  const std::string manifest = SerializeManifest(manifest_);
  // Check what a reader will check, so that the writer never leaves an
  // unreadable file behind.
  Manifest reparsed;
  Status s = ParseManifest(manifest, header.data_offset, header.data_size, &reparsed);
  if (!s.ok()) return s.WithContext("manifest");
  header.manifest_offset = position_;
  header.manifest_size = manifest.size();
  header.manifest_crc32 = Crc32(0, manifest.data(), manifest.size());
  STANDIN_RETURN_IF_ERROR(Write(manifest.data(), manifest.size()));
  // Has to precede the pwrite: in a file under 8 MiB the header's zero placeholder is still in
  // pending_, and flushing it later would overwrite the real header with zeros.
  STANDIN_RETURN_IF_ERROR(Flush());
  header.file_size = position_;
  const auto bytes = EncodeModelHeader(header);
  if (::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return Fail(IoError(temp_path_));
  }
  // The data goes to disk before the rename, so that after a crash the target name doesn't stand
  // for an incomplete file.
  if (::fsync(fd_) != 0) return Fail(IoError(temp_path_));
  ::close(fd_);
  fd_ = -1;
  // rename replaces an existing file at path_ in one step, so readers see either the old model or
  // the complete new one.
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) return Fail(IoError(path_));
  finished_ = true;
  return Status::Ok();
}

}  // namespace standin
