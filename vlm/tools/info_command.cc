// gemma4_model_tool info: prints a model file's header, graphs and blobs
// after the same validation the runtime performs on load.
#include <memory>

#include "platform/npu/container/model_file.h"
#include "tools/model_tool_command.h"

namespace gemma4 {
namespace {

// Prints one tensor on one line, with strides in bytes. For float32 [3, 5] a row holds 20 bytes of
// data; with a stride of 32 the layout is not dense, so the line ends in "(padded)".
void PrintTensor(const standin::TensorDesc& t, std::ostream& out) {
  out << "      " << t.name << ": " << standin::TensorTypeName(t.type) << " [";
  // The separator goes before each entry but the first, so no dimensions at all give "[]".
  for (size_t k = 0; k < t.dims.size(); ++k) out << (k ? ", " : "") << t.dims[k];
  out << "] strides [";
  for (size_t k = 0; k < t.strides.size(); ++k) out << (k ? ", " : "") << t.strides[k];
  out << "] aligned " << t.aligned_bytes << (t.IsDenseLayout() ? "" : " (padded)") << "\n";
}

}  // namespace

int RunInfoCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  ToolArgs options;
  std::string error;
  // Parse fills error whenever it fails, so an empty error here means that the options were fine
  // but --model was absent.
  if (!options.Parse(args, {"model", "verify"}, &error) || !options.Has("model")) {
    err << "info: " << (error.empty() ? "--model=PATH is required" : error) << "\n";
    return 2;
  }
  standin::ModelFile::Options open_options;
  // Presence alone turns the check on; the value given to --verify is not looked at.
  open_options.verify_blob_checksums = options.Has("verify");
  std::unique_ptr<standin::ModelFile> file;
  standin::Status status =
      standin::ModelFile::Open(options.GetString("model"), open_options, &file);
  // file may be used only past this point; a model that does not open gives 1, not the 2 of a
  // usage error.
  if (!status.ok()) {
    err << "info: " << status.ToString() << "\n";
    return 1;
  }
  const standin::ModelHeader& h = file->header();
  out << "file: " << file->path() << "\n"
      << "version: " << h.version_major << "." << h.version_minor << "\n"
      << "size: " << h.file_size << " bytes, blob region " << h.data_size << " bytes, manifest "
      << h.manifest_size << " bytes\n";
  // Metadata values have to be JSON strings: get<std::string> throws on any other type.
  for (const auto& [key, value] : file->manifest().metadata.items()) {
    out << "metadata " << key << ": " << value.get<std::string>() << "\n";
  }
  out << "graphs: " << file->manifest().graphs.size() << "\n";
  for (const standin::GraphSpec& g : file->manifest().graphs) {
    out << "  " << g.name << " (kind " << g.kind << ")\n    config: " << g.config.dump()
        << "\n    inputs: " << g.inputs.size() << "\n";
    for (const auto& t : g.inputs) PrintTensor(t, out);
    out << "    outputs: " << g.outputs.size() << "\n";
    for (const auto& t : g.outputs) PrintTensor(t, out);
  }
  out << "blobs: " << file->manifest().blobs.size() << "\n";
  for (const standin::BlobInfo& b : file->manifest().blobs) {
    out << "  " << b.name << ": " << standin::BlobTypeName(b.type) << " [";
    for (size_t k = 0; k < b.dims.size(); ++k) out << (k ? ", " : "") << b.dims[k];
    out << "] " << b.size << " bytes at " << b.offset << "\n";
  }
  // No result is looked up here: Open was given the verify option, and a status that was not ok
  // has already returned.
  if (open_options.verify_blob_checksums) out << "blob checksums: ok\n";
  return 0;
}

}  // namespace gemma4
