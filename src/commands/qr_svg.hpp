#pragma once
// QR pictures for the window: the pairing link and the two-step key.

#include <string>
#include <string_view>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

namespace orvel {

// The segments that encode `text` in the fewest bits for `version` (numeric,
// alphanumeric and byte runs; Kanji mode is not used). Exposed for tests.
std::vector<qrcodegen::QrSegment> shortest_segments(std::string_view text, int version);

// `text` as a QR code at error-correction level M in the smallest version
// that holds it, drawn as one line of SVG text: a white square of at least
// 200 pixels with a quiet zone of four modules, and one path of dark modules.
// The empty text when no version holds `text`.
std::string render_qr_svg(std::string_view text);

// The SVG text of an already encoded code (the drawing rules of render_qr_svg).
std::string qr_svg_text(const qrcodegen::QrCode& code);

}  // namespace orvel
