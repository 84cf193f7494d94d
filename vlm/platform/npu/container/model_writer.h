// Writes one model file in the container format of docs/model-format.md.
// Blob bytes stream to a temporary file beside the destination as they are
// added; Finish appends the manifest, writes the header and renames the file
// into place, so a reader never sees a half-written model. A writer that is
// destroyed without a successful Finish removes its temporary file.
//
// Usage:
//   std::unique_ptr<ModelWriter> w;
//   STANDIN_RETURN_IF_ERROR(ModelWriter::Create(path, &w));
//   w->AddGraph(spec); w->AddBlob("w", BlobType::kFloat32, {4, 8}, data, 128);
//   STANDIN_RETURN_IF_ERROR(w->Finish());
//
// Thread-compatible (one thread at a time); not copyable.
#ifndef VLM_PLATFORM_NPU_CONTAINER_MODEL_WRITER_H_
#define VLM_PLATFORM_NPU_CONTAINER_MODEL_WRITER_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/npu/api/status.h"
#include "platform/npu/container/model_format.h"

namespace standin {

class ModelWriter {
 public:
  // Creates the temporary file in the destination's directory.
  static Status Create(const std::string& path, std::unique_ptr<ModelWriter>* out);
  ~ModelWriter();
  ModelWriter(const ModelWriter&) = delete;
  ModelWriter& operator=(const ModelWriter&) = delete;

  // Adds a graph; its name must be new and its tensors valid (kBadFormat,
  // kDuplicateGraph otherwise). The kind is not checked here: the runtime
  // checks it when it loads the file.
  Status AddGraph(GraphSpec graph);

  // Adds a whole blob: `bytes` must equal the element count times the type's
  // size. i8 blobs need `row_scales` (one float per row); other types none.
  // A refused blob leaves the writer as it was.
  Status AddBlob(const std::string& name, BlobType type, std::vector<int64_t> dims,
                 const void* data, size_t bytes, const float* row_scales = nullptr);

  // Streams a large blob: BeginBlob, then AppendBlobData until all its bytes
  // are written, then EndBlob (with the row scales for i8). A refused
  // AppendBlobData or EndBlob leaves the blob open, to be completed.
  Status BeginBlob(const std::string& name, BlobType type, std::vector<int64_t> dims);
  Status AppendBlobData(const void* data, size_t bytes);
  Status EndBlob(const float* row_scales = nullptr);

  // A free-form metadata string (for example the tool's version).
  void SetMetadata(const std::string& key, const std::string& value);

  // Completes the file and renames it to its destination.
  Status Finish();

 private:
  ModelWriter() = default;
  Status Write(const void* data, size_t bytes);
  Status WriteOut(const unsigned char* data, size_t bytes);  // straight to the file
  Status Flush();
  Status PadToAlignment();
  Status Fail(Status status);  // remembers the first failure

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  uint64_t position_ = 0;  // bytes written so far, the buffered ones included
  // Bytes not yet written out. Until Finish the file grows only by whole
  // 8 MiB chunks, each at a multiple of 8 MiB (see model_writer.cc).
  std::vector<unsigned char> pending_;
  Manifest manifest_;
  std::set<std::string> blob_names_;
  std::set<std::string> graph_names_;
  bool in_blob_ = false;
  BlobInfo current_;  // the blob being streamed
  uint64_t current_written_ = 0;
  uint32_t current_crc_ = 0;
  Status failure_;  // first I/O failure; every later call returns it
  bool finished_ = false;
};

}  // namespace standin

#endif  // VLM_PLATFORM_NPU_CONTAINER_MODEL_WRITER_H_
