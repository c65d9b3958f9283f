// The registration of the vector store's search legs: a new leg is its own
// file and one line here.
#include "knowledge/store/search_leg.h"

namespace ombrix::knowledge {

const SearchLeg& dense_search_leg();
const SearchLeg& full_text_search_leg();

std::span<const SearchLeg* const> registered_search_legs() {
  static const SearchLeg* const legs[] = {&dense_search_leg(), &full_text_search_leg()};
  return legs;
}

}  // namespace ombrix::knowledge
