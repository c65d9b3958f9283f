#include "knowledge/vector_kernel/vector_segments.h"

#include <sys/mman.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ombrix::knowledge {
namespace {

// Large enough that a segment holds many rows and whole huge pages, small
// enough that the unused tail of the last one costs little address space.
constexpr std::size_t kSegmentTargetBytes = std::size_t{32} << 20;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

unsigned segment_shift_for(std::size_t dim) {
  const std::size_t row_bytes = std::max<std::size_t>(1, dim) * sizeof(float);
  const std::size_t rows = std::max<std::size_t>(1, kSegmentTargetBytes / row_bytes);
  return static_cast<unsigned>(std::bit_width(std::bit_floor(rows)) - 1);
}

}  // namespace

VectorSegments::VectorSegments(std::size_t dim)
    : layout_{dim, segment_shift_for(dim)} {}

VectorSegments::~VectorSegments() {
  for (const auto& mapping : mappings_) munmap(mapping.address, mapping.bytes);
}

Status<TableStoreError> VectorSegments::reserve(std::size_t rows) {
  if (layout_.dim == 0) return Unit{};
  const std::size_t segment_bytes = layout_.bytes();
  while ((segments_.size() << layout_.shift) < rows) {
    // Mapped one huge page larger than needed so that the segment can start
    // on a huge-page boundary; the ends that are not used are given back.
    const std::size_t bytes = segment_bytes + kHugePageBytes;
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return store_err(TableStoreError::Kind::Storage, std::string("cannot map memory for vectors: ") + std::strerror(errno));
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const auto aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::size_t head = aligned - start;
    const std::size_t tail = bytes - head - segment_bytes;
    if (head > 0) munmap(mapped, head);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + segment_bytes), tail);
    void* segment = reinterpret_cast<void*>(aligned);
    // Advice only: without transparent huge pages the segment still works.
    madvise(segment, segment_bytes, MADV_HUGEPAGE);
    mappings_.push_back(Mapping{segment, segment_bytes});
    segments_.push_back(static_cast<std::byte*>(segment));
  }
  return Unit{};
}

void VectorSegments::store_row(std::size_t position, const std::byte* values) {
  const MatrixRows stored{segments_.data(), layout_.shift, layout_.dim};
  const auto digest = TwinFinder::digest(values, layout_.dim);
  const auto self = static_cast<std::uint32_t>(position);
  auto twin = twins_.earlier(stored, digest, values);
  // Only an earlier position: rows after this one may still be stored again
  // (a load that failed part way is run again over the same positions).
  if (twin && *twin >= self) twin.reset();
  store_split_row(segments_[position >> layout_.shift], layout_, position & (layout_.rows() - 1), values,
                  twin.value_or(self));
  if (!twin) twins_.note(digest, self);
}

std::vector<const std::byte*> VectorSegments::segment_addresses() const {
  return std::vector<const std::byte*>(segments_.begin(), segments_.end());
}

}  // namespace ombrix::knowledge
