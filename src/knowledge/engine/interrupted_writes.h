#pragma once
// What the writes an earlier run left unfinished had stored, read once when a
// start opens the stores: the figures the listing shows for those documents
// until their resumed writes report their own. Only the documents whose row
// is still "processing" are read; a settled document costs nothing.
//
// Any thread; each call reads the stores it is given and keeps nothing.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/index/bm25_store.h"
#include "knowledge/index/document_index_writer.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/rag_store.h"

namespace ombrix::knowledge {

using StoredProgress = std::map<std::string, WriteProgress, std::less<>>;

// The documents whose write had not ended when the last run stopped; none
// when the row cannot be read.
std::vector<std::string> interrupted_documents(DocumentMetaStore& documents);

// The leaves the document's stored vector rows hold, all of them kept for its
// resumed write, of the total its recorded counts name (the stored leaves
// when there are none yet); nothing when none is stored or the rows cannot be
// counted: the write's own first report shows it then.
std::optional<WriteProgress> stored_write_progress(VectorRowStore& vectors, const Bm25StatisticsStore& statistics,
                                                   const std::string& doc_id);

// Both of the above for every interrupted document.
StoredProgress interrupted_write_progress(DocumentMetaStore& documents, VectorRowStore& vectors,
                                          const Bm25StatisticsStore& statistics);

}  // namespace ombrix::knowledge
