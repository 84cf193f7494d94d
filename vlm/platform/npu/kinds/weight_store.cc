/*
 * Looks up weight blobs by name in the model file and, through Require, checks them against what a
 * graph kind expects before handing out a view of the file's data.
 */
#include "platform/npu/kinds/weight_store.h"

#include "platform/npu/container/tensor_desc.h"

namespace standin {

// When the name is unknown, *out is left as it was.
bool WeightStore::Find(std::string_view name, BlobView* out) const {
  const BlobInfo* info = file_->FindBlob(name);
  if (info == nullptr) return false;
  out->info = info;
  out->data = file_->BlobData(*info);
  out->scales = file_->BlobScales(*info);
  return true;
}

Status WeightStore::Require(std::string_view name, BlobType type, std::span<const int64_t> dims,
                            BlobView* out) const {
  // A local view is filled first, so the caller's *out changes only after every check has passed.
  BlobView view;
  if (!Find(name, &view)) {
    return Status(ErrorCode::kGraphRejected, "missing weight blob '" + std::string(name) + "'");
  }
  if (view.info->type != type) {
    return Status(ErrorCode::kGraphRejected, "weight blob '" + std::string(name) + "' is " +
                                                 BlobTypeName(view.info->type) + ", expected " +
                                                 BlobTypeName(type));
  }
  // The four-iterator form also compares lengths, so [2, 3] does not match [2, 3, 1].
  if (!std::equal(dims.begin(), dims.end(), view.info->dims.begin(), view.info->dims.end())) {
    return Status(ErrorCode::kGraphRejected, "weight blob '" + std::string(name) + "' has dims " +
                                                 DimsText(view.info->dims) + ", expected " +
                                                 DimsText(dims));
  }
  *out = view;
  return Status::Ok();
}

}  // namespace standin
