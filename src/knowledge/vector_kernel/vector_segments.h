#pragma once
// Storage for a growing matrix of float vectors, split as scans read them
// (see SplitLayout): fixed-size segments that are never moved or freed while
// the matrix lives, so rows can be appended after the rows a concurrent
// search is reading. Segments are mapped from the kernel
// directly, aligned and marked for huge pages, so filling a large matrix does
// not fault it in one 4 KiB page at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "knowledge/table/table_store_error.h"
#include "knowledge/vector_kernel/dense_kernel.h"

namespace ombrix::knowledge {

class VectorSegments {
 public:
  explicit VectorSegments(std::size_t dim);
  ~VectorSegments();
  VectorSegments(const VectorSegments&) = delete;
  VectorSegments& operator=(const VectorSegments&) = delete;

  std::size_t dim() const { return layout_.dim; }
  unsigned segment_shift() const { return layout_.shift; }

  // Makes room for rows [0, rows). Fails when the memory cannot be mapped.
  Status<TableStoreError> reserve(std::size_t rows);
  // Stores row `position`, which must lie within the reserved rows, from
  // the bytes of its dim floats. Threads may store different rows at once
  // (not while another reserves).
  void store_row(std::size_t position, const std::byte* values);

  // The base address of every segment, for a MatrixRows view.
  std::vector<const std::byte*> segment_addresses() const;

 private:
  struct Mapping {
    void* address = nullptr;
    std::size_t bytes = 0;
  };

  SplitLayout layout_;
  std::vector<Mapping> mappings_;
  std::vector<std::byte*> segments_;
  TwinFinder twins_;
};

}  // namespace ombrix::knowledge
