// A model file opened for reading: the header and manifest decoded and
// validated, the whole file mapped read-only (MAP_SHARED) so that weight
// pages load on demand and are shared between processes.
#ifndef VLM_PLATFORM_NPU_CONTAINER_MODEL_FILE_H_
#define VLM_PLATFORM_NPU_CONTAINER_MODEL_FILE_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/npu/api/status.h"
#include "platform/npu/container/model_format.h"

namespace standin {

// Immutable once opened; safe to read from any number of threads. Pointers
// into the mapping stay valid for the object's lifetime. Not copyable.
class ModelFile {
 public:
  struct Options {
    // Also check every blob's CRC-32 (reads every byte of the file once).
    bool verify_blob_checksums = true;
  };

  // Opens, maps and validates `path`. Failures: kFileOpen (missing,
  // unreadable, not a regular file), kFileRead (mmap failed), kTruncated,
  // kBadFormat, kChecksumMismatch, kUnsupportedVersion, kDuplicateGraph; the
  // detail names the file and what is wrong.
  static Status Open(const std::string& path, const Options& options,
                     std::unique_ptr<ModelFile>* out);

  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  const std::string& path() const { return path_; }
  const ModelHeader& header() const { return header_; }
  const Manifest& manifest() const { return manifest_; }

  // Null if no graph / blob has that name.
  const GraphSpec* FindGraph(std::string_view name) const;
  const BlobInfo* FindBlob(std::string_view name) const;

  // The mapped bytes of a blob of this file (64-byte aligned, read-only).
  const void* BlobData(const BlobInfo& blob) const { return base_ + blob.offset; }
  // The row scales of an i8 blob of this file; null for other types.
  const float* BlobScales(const BlobInfo& blob) const;

  // Checks every blob's and scale table's CRC-32; kChecksumMismatch names the
  // first blob that differs.
  Status VerifyBlobChecksums() const;

 private:
  ModelFile() = default;

  std::string path_;
  const unsigned char* base_ = nullptr;  // the mapping, size_ bytes
  size_t size_ = 0;
  ModelHeader header_;
  Manifest manifest_;
  std::unordered_map<std::string_view, size_t> graph_index_;  // name -> manifest_.graphs index
  std::unordered_map<std::string_view, size_t> blob_index_;   // name -> manifest_.blobs index
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_CONTAINER_MODEL_FILE_H_
