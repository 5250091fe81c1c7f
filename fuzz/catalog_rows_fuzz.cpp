// Feeds arbitrary text to the catalog's row decoders and to the cursor decoder, as a node or a
// device could send it. Decoding never crashes; an object row that decodes encodes to a row that
// decodes again; a receipt that decodes encodes back to the same values, and a cursor to one
// that decodes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/catalog_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the row's field (an object ID), the rest its value.
  size_t nl = input.find('\n');
  std::string_view id = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  std::string_view value = nl == std::string_view::npos ? input : input.substr(nl + 1);

  auto object = catalog::catalogDecodeObject(id, value);
  if (object && !catalog::catalogDecodeObject(id, catalog::catalogEncodeObject(*object))) {
    std::abort();
  }

  auto receipt = catalog::catalogDecodeReceipt(value);
  if (receipt) {
    auto again = catalog::catalogDecodeReceipt(catalog::catalogEncodeReceipt(*receipt));
    if (!again || again->expires != receipt->expires || again->fingerprint != receipt->fingerprint ||
        again->result != receipt->result) {
      std::abort();
    }
  }
  (void)catalog::catalogDecodeDelivery(value);

  catalog::catalogIndex ix;
  auto cursor = ix.cursor(value, "scope", {"n1"});
  if (cursor) {
    auto again = ix.cursor(catalog::cursorEncode(*cursor), "scope", {"n1"});
    // (Invalid UTF-8 in a name comes back as U+FFFD, as Go writes it: only the decoding is
    // compared, not the texts.)
    if (!again || again->queue.size() != cursor->queue.size()) std::abort();
  }
  return 0;
}
