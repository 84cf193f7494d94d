#include "platform/npu/container/model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/npu/container/crc32.h"

namespace standin {
namespace {

// Closes a descriptor on scope exit.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Maps `size` bytes of fd read-only, starting at a 2 MiB boundary and marked
// for huge pages. Decode streams gigabytes of weights per step; with 4 KiB
// pages a large share of that time goes to TLB misses, and faulting in a
// model of millions of small pages takes seconds. Where the kernel keeps the
// file's page cache in large folios (it does for files read in through such
// a mapping, and for files written in large pieces as ModelWriter writes
// them), it maps them with 2 MiB entries. Without huge page support
// this is a plain mapping.
void* MapReadOnly(int fd, size_t size) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size < kHugePage) return ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // Reserve room for an aligned start, map the file over it, then give back
  // the unused ends of the reservation.
  void* reserved = ::mmap(nullptr, size + kHugePage, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  auto* lo = static_cast<unsigned char*>(reserved);
  auto* start = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(lo) + kHugePage - 1) &
                                                 ~uintptr_t{kHugePage - 1});
  void* map = ::mmap(start, size, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
  if (map == MAP_FAILED) {
    const int error = errno;
    ::munmap(reserved, size + kHugePage);
    errno = error;
    return MAP_FAILED;
  }
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t mapped_end = (size + page - 1) & ~(page - 1);
  if (start > lo) ::munmap(lo, static_cast<size_t>(start - lo));
  unsigned char* hi = lo + size + kHugePage;
  if (start + mapped_end < hi)
    ::munmap(start + mapped_end, static_cast<size_t>(hi - (start + mapped_end)));
#ifdef MADV_HUGEPAGE
  ::madvise(start, size, MADV_HUGEPAGE);  // advice only: ignore failure
#endif
  return map;
}

}  // namespace

Status ModelFile::Open(const std::string& path, const Options& options,
                       std::unique_ptr<ModelFile>* out) {
  auto fail = [&path](ErrorCode code, const std::string& why) {
    return Status(code, path + ": " + why);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorCode::kFileOpen, std::strerror(errno));
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(ErrorCode::kFileOpen, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::kFileOpen, "not a regular file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  std::unique_ptr<ModelFile> file(new ModelFile());
  file->path_ = path;
  if (size < kModelHeaderBytes) {
    return fail(ErrorCode::kTruncated,
                "file of " + std::to_string(size) + " bytes is shorter than the 64-byte header");
  }
  void* map = MapReadOnly(fd, size);
  if (map == MAP_FAILED)
    return fail(ErrorCode::kFileRead, std::string("mmap: ") + std::strerror(errno));
  file->base_ = static_cast<const unsigned char*>(map);
  file->size_ = size;

  Status s = DecodeModelHeader(file->base_, size, &file->header_);
  if (!s.ok()) return s.WithContext(path);
  const ModelHeader& h = file->header_;
  const auto* manifest_bytes = file->base_ + h.manifest_offset;
  if (Crc32(0, manifest_bytes, h.manifest_size) != h.manifest_crc32) {
    return fail(ErrorCode::kChecksumMismatch, "manifest checksum mismatch");
  }
  std::string_view text(reinterpret_cast<const char*>(manifest_bytes), h.manifest_size);
  s = ParseManifest(text, h.data_offset, h.data_size, &file->manifest_);
  if (!s.ok()) return s.WithContext(path);
  for (size_t i = 0; i < file->manifest_.graphs.size(); ++i) {
    file->graph_index_.emplace(file->manifest_.graphs[i].name, i);
  }
  for (size_t i = 0; i < file->manifest_.blobs.size(); ++i) {
    file->blob_index_.emplace(file->manifest_.blobs[i].name, i);
  }
  if (options.verify_blob_checksums) STANDIN_RETURN_IF_ERROR(file->VerifyBlobChecksums());
  *out = std::move(file);
  return Status::Ok();
}

ModelFile::~ModelFile() {
  if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), size_);
}

const GraphSpec* ModelFile::FindGraph(std::string_view name) const {
  auto it = graph_index_.find(name);
  return it == graph_index_.end() ? nullptr : &manifest_.graphs[it->second];
}

const BlobInfo* ModelFile::FindBlob(std::string_view name) const {
  auto it = blob_index_.find(name);
  return it == blob_index_.end() ? nullptr : &manifest_.blobs[it->second];
}

const float* ModelFile::BlobScales(const BlobInfo& blob) const {
  if (blob.type != BlobType::kInt8) return nullptr;
  return reinterpret_cast<const float*>(base_ + blob.scales_offset);
}

Status ModelFile::VerifyBlobChecksums() const {
  for (const BlobInfo& b : manifest_.blobs) {
    if (Crc32(0, base_ + b.offset, b.size) != b.crc32) {
      return Status(ErrorCode::kChecksumMismatch, path_ + ": blob '" + b.name + "' data");
    }
    if (b.type == BlobType::kInt8 &&
        Crc32(0, base_ + b.scales_offset, b.scales_size) != b.scales_crc32) {
      return Status(ErrorCode::kChecksumMismatch, path_ + ": blob '" + b.name + "' scales");
    }
  }
  return Status::Ok();
}

}  // namespace standin
