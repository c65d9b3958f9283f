/*
 * Supplies the default consent check, which succeeds at once without suspending.
 */
#include "knowledge/providers/embedder.h"

namespace ombrix::knowledge {

boost::asio::awaitable<Status<RagError>> Embedder::check_consent() const { co_return Unit{}; }

}  // namespace ombrix::knowledge
