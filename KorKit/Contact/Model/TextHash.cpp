/*
 * Hashes and compares texts so that canonically equivalent Unicode spellings agree. Pure ASCII,
 * and bytes that are not valid UTF-8, take the plain byte route. Other texts go through ICU's NFC
 * normaliser for hashing and an identical-strength root collator for comparing, and any ICU
 * failure falls back to bytes.
 */
#include "KorKit/Contact/Model/TextHash.hpp"

#include <memory>
#include <string>

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace KorKit {
namespace {

bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    return true;
}

bool isUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // A text too long for ICU's 32-bit lengths counts as not UTF-8 and takes the byte route.
    if (static_cast<std::size_t>(length) != text.size()) return false;
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return false;
    }
    return true;
}

int compareBytes(std::string_view a, std::string_view b) {
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// The root collation down to the identical level, with canonical normalisation on: one shared
// prototype, cloned once per thread, since a collator is set up once and then only read.
const icu::Collator* rootCollator() {
    static const std::unique_ptr<icu::Collator> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !collator) return std::unique_ptr<icu::Collator>();
        collator->setStrength(icu::Collator::IDENTICAL);
        collator->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        return collator;
    }();
    // A prototype that failed to build stays null for the whole process, and every caller then
    // compares bytes.
    if (!prototype) return nullptr;
    thread_local const std::unique_ptr<icu::Collator> own(prototype->clone());
    return own.get();
}

}  // namespace

std::int64_t textHash(std::string_view text) {
    if (isAscii(text) || !isUtf8(text)) return fnv1a(text);
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !nfc) return fnv1a(text);
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // Text already in NFC hashes its own bytes, which equal the normalised ones.
    if (nfc->isNormalized(unicode, status) && U_SUCCESS(status)) return fnv1a(text);
    // Cleared because isNormalized may have left a failure code that would stop normalize from
    // running.
    status = U_ZERO_ERROR;
    const auto composed = nfc->normalize(unicode, status);
    if (U_FAILURE(status)) return fnv1a(text);
    std::string bytes;
    composed.toUTF8String(bytes);
    // For example, e followed by a combining acute accent composes to the single precomposed
    // letter, so both spellings hash the same bytes.
    return fnv1a(bytes);
}

int compareTexts(std::string_view a, std::string_view b) {
    // Two ASCII texts compare by bytes, so "B" sorts before "a" there, while a pair with any
    // non-ASCII text takes the collator's order.
    if ((isAscii(a) && isAscii(b)) || !isUtf8(a) || !isUtf8(b)) return compareBytes(a, b);
    const auto* collator = rootCollator();
    if (!collator) return compareBytes(a, b);
    UErrorCode status = U_ZERO_ERROR;
    const auto order = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                             icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    if (U_FAILURE(status)) return compareBytes(a, b);
    return order == UCOL_LESS ? -1 : (order == UCOL_GREATER ? 1 : 0);
}

}  // namespace KorKit
