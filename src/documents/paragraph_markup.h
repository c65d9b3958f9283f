#pragma once
// Which markup inside a paragraph keeps operations from editing it. A
// paragraph is editable when it is a w:p of w:pPr and w:r children, its
// properties among jc, ind, rPr, numPr, pStyle and spacing, and its runs of
// w:rPr and at most one w:t. Markup that carries no content and no
// formatting passes as well, so that files from ordinary producers are not
// refused for what they write by habit:
// - paragraph properties written at the value they have when absent (for
//   example LibreOffice's <w:bidi w:val="0"/>), and the on/off flow settings
//   LibreOffice copies onto paragraphs from their styles (<w:widowControl/>,
//   keepNext, keepLines, ...), which an edit keeps with the w:pPr;
// - proofing marks (w:proofErr), the last renderer's page-break marks
//   (w:lastRenderedPageBreak) and Word's hidden return-to-last-edit bookmark
//   "_GoBack" with its end in the same paragraph, beside which LibreOffice
//   leaves a second "_GoBack" start without an end.
// An edited paragraph keeps its w:pPr whole and the "_GoBack" bookmark byte
// for byte; proofing and page-break marks are caches of the last renderer,
// which the next one writes again, so a rewritten paragraph drops them.
// Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "documents/markup_scanner.h"

namespace ombrix::documents {

// Every piece of markup that fails the editable test, each described by
// where it stands and its qualified name ("w:hyperlink", "w:pPr/w:tabs",
// "w:pPr/w:keepNext", "w:r/w:br", "w:r/second w:t"), or what is wrong with
// the paragraph itself ("not a w:p", "unreadable content"). Empty when the
// paragraph's structure is editable. With `first_only`, at most one entry.
std::vector<std::string> paragraph_blocking_markup(std::string_view paragraph_xml, bool first_only = false);

// Whether a child of w:pPr outside the editable list is a property at the
// value it has when absent: an empty w:-element with no attribute but w:val
// whose on/off value is off for a property that is off unless set (bidi,
// keepNext, keepLines, pageBreakBefore, widowControl, suppressLineNumbers,
// suppressAutoHyphens, contextualSpacing, mirrorIndents, suppressOverlap,
// topLinePunct), w:textAlignment "auto" or w:outlineLvl 9 (body text).
bool neutral_paragraph_property(const ChildElement& property);

// Whether a child of w:pPr outside the editable list is an on/off setting
// that LibreOffice writes onto paragraphs from their styles (keepNext,
// keepLines, widowControl, contextualSpacing, suppressAutoHyphens,
// overflowPunct), as an empty w:-element with at most a w:val on/off value.
// Edits keep it byte for byte, also in the pieces of a split paragraph.
bool kept_paragraph_setting(const ChildElement& property);

// Whether a child of a w:r other than w:rPr and w:t is a marker that
// carries nothing: an empty w:lastRenderedPageBreak.
bool neutral_run_child(const ChildElement& child);

// For each child of a paragraph, whether it is a marker that carries
// nothing: an empty w:proofErr, or a "_GoBack" w:bookmarkStart and the
// w:bookmarkEnd of the same w:id, both in `children`, empty and with no
// attributes but w:id and w:name; beside such a pair also a "_GoBack"
// w:bookmarkStart of the same form whose w:id nothing else in `children`
// uses.
std::vector<bool> neutral_paragraph_children(const std::vector<ChildElement>& children);

// Whether a neutral child is one an edit keeps: the bookmark halves.
bool kept_marker(const ChildElement& child);

// The kept markers among a paragraph's children, in order, as written;
// empty when it holds none or does not split.
std::string kept_markers(std::string_view paragraph_xml);

}  // namespace ombrix::documents
