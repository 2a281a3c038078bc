// Code page 437, the PC's character set, as Unicode: the glyphs the video card draws for each
// byte, control bytes included (a screen cell holding 0x1B shows an arrow, not an escape).

#include "pc/cp437.h"

#include <array>
#include <string>
#include <string_view>

namespace pc {

namespace {

// 0x00 shows as a blank on the PC; 0xFF is the no-break space.
constexpr std::array<char32_t, 256> CODE_POINTS = {
    // 0x00
    U' ',
    U'☺',
    U'☻',
    U'♥',
    U'♦',
    U'♣',
    U'♠',
    U'•',
    U'◘',
    U'○',
    U'◙',
    U'♂',
    U'♀',
    U'♪',
    U'♫',
    U'☼',
    // 0x10
    U'►',
    U'◄',
    U'↕',
    U'‼',
    U'¶',
    U'§',
    U'▬',
    U'↨',
    U'↑',
    U'↓',
    U'→',
    U'←',
    U'∟',
    U'↔',
    U'▲',
    U'▼',
    // 0x20
    U' ',
    U'!',
    U'"',
    U'#',
    U'$',
    U'%',
    U'&',
    U'\'',
    U'(',
    U')',
    U'*',
    U'+',
    U',',
    U'-',
    U'.',
    U'/',
    // 0x30
    U'0',
    U'1',
    U'2',
    U'3',
    U'4',
    U'5',
    U'6',
    U'7',
    U'8',
    U'9',
    U':',
    U';',
    U'<',
    U'=',
    U'>',
    U'?',
    // 0x40
    U'@',
    U'A',
    U'B',
    U'C',
    U'D',
    U'E',
    U'F',
    U'G',
    U'H',
    U'I',
    U'J',
    U'K',
    U'L',
    U'M',
    U'N',
    U'O',
    // 0x50
    U'P',
    U'Q',
    U'R',
    U'S',
    U'T',
    U'U',
    U'V',
    U'W',
    U'X',
    U'Y',
    U'Z',
    U'[',
    U'\\',
    U']',
    U'^',
    U'_',
    // 0x60
    U'`',
    U'a',
    U'b',
    U'c',
    U'd',
    U'e',
    U'f',
    U'g',
    U'h',
    U'i',
    U'j',
    U'k',
    U'l',
    U'm',
    U'n',
    U'o',
    // 0x70
    U'p',
    U'q',
    U'r',
    U's',
    U't',
    U'u',
    U'v',
    U'w',
    U'x',
    U'y',
    U'z',
    U'{',
    U'|',
    U'}',
    U'~',
    U'⌂',
    // 0x80
    U'Ç',
    U'ü',
    U'é',
    U'â',
    U'ä',
    U'à',
    U'å',
    U'ç',
    U'ê',
    U'ë',
    U'è',
    U'ï',
    U'î',
    U'ì',
    U'Ä',
    U'Å',
    // 0x90
    U'É',
    U'æ',
    U'Æ',
    U'ô',
    U'ö',
    U'ò',
    U'û',
    U'ù',
    U'ÿ',
    U'Ö',
    U'Ü',
    U'¢',
    U'£',
    U'¥',
    U'₧',
    U'ƒ',
    // 0xA0
    U'á',
    U'í',
    U'ó',
    U'ú',
    U'ñ',
    U'Ñ',
    U'ª',
    U'º',
    U'¿',
    U'⌐',
    U'¬',
    U'½',
    U'¼',
    U'¡',
    U'«',
    U'»',
    // 0xB0
    U'░',
    U'▒',
    U'▓',
    U'│',
    U'┤',
    U'╡',
    U'╢',
    U'╖',
    U'╕',
    U'╣',
    U'║',
    U'╗',
    U'╝',
    U'╜',
    U'╛',
    U'┐',
    // 0xC0
    U'└',
    U'┴',
    U'┬',
    U'├',
    U'─',
    U'┼',
    U'╞',
    U'╟',
    U'╚',
    U'╔',
    U'╩',
    U'╦',
    U'╠',
    U'═',
    U'╬',
    U'╧',
    // 0xD0
    U'╨',
    U'╤',
    U'╥',
    U'╙',
    U'╘',
    U'╒',
    U'╓',
    U'╫',
    U'╪',
    U'┘',
    U'┌',
    U'█',
    U'▄',
    U'▌',
    U'▐',
    U'▀',
    // 0xE0
    U'α',
    U'ß',
    U'Γ',
    U'π',
    U'Σ',
    U'σ',
    U'µ',
    U'τ',
    U'Φ',
    U'Θ',
    U'Ω',
    U'δ',
    U'∞',
    U'φ',
    U'ε',
    U'∩',
    // 0xF0
    U'≡',
    U'±',
    U'≥',
    U'≤',
    U'⌠',
    U'⌡',
    U'÷',
    U'≈',
    U'°',
    U'∙',
    U'·',
    U'√',
    U'ⁿ',
    U'²',
    U'■',
    U'\u00A0',
};

// One glyph as UTF-8 with its length beside it. The encoder fills one to three of the four bytes
// and the rest stay zero, so the length, not a terminating NUL, says where the glyph ends.
struct Utf8Glyph {
    std::array<char, 4> bytes{};
    uint8_t length = 0;
};

// Picks the shortest UTF-8 form by the size of the code point; being constexpr, it can run while
// the table below is built at compile time.
constexpr Utf8Glyph encode_utf8(char32_t code_point) {
    Utf8Glyph glyph;
    // Appends at the current length and then raises it, so the order of the calls is the order of
    // the bytes.
    auto put = [&glyph](uint32_t byte) { glyph.bytes[glyph.length++] = static_cast<char>(byte); };
    uint32_t c = code_point;
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        // The lead byte takes the bits above the low six: é is U+00E9, which gives 0xC3 and then
        // 0xA9.
        put(0xC0 | (c >> 6));
        put(0x80 | (c & 0x3F));
    } else {
        // Every glyph of the code page lies in the Basic Multilingual Plane.
        put(0xE0 | (c >> 12));
        // The middle six bits, masked so that those already in the lead byte do not spill in: █ is
        // U+2588, which gives 0xE2, 0x96, 0x88.
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    }
    return glyph;
}

// Keeps the order of CODE_POINTS, so the same byte indexes both tables.
constexpr std::array<Utf8Glyph, 256> make_glyphs() {
    std::array<Utf8Glyph, 256> glyphs{};
    for (size_t i = 0; i < glyphs.size(); ++i) {
        glyphs[i] = encode_utf8(CODE_POINTS[i]);
    }
    return glyphs;
}

constexpr std::array<Utf8Glyph, 256> GLYPHS = make_glyphs();

}  // namespace

// A uint8_t cannot exceed 255, so the 256 entries need no range check.
char32_t cp437_code_point(uint8_t byte) {
    return CODE_POINTS[byte];
}

// The view points into the static table, so it stays valid for callers to keep; binding the entry
// by reference matters, since a view into a local copy would dangle.
std::string_view cp437_glyph(uint8_t byte) {
    const Utf8Glyph& glyph = GLYPHS[byte];
    return {glyph.bytes.data(), glyph.length};
}

// Line ends are not passed through: CR becomes ♪ and LF becomes ◙, so a caller that wants real
// line breaks must split the text first.
std::string cp437_to_utf8(std::string_view cp437) {
    std::string utf8;
    // A lower bound only, as each byte yields one to three; the string grows when the text holds
    // glyphs beyond ASCII.
    utf8.reserve(cp437.size());
    for (char c : cp437) {
        // Where char is signed, 0xDB is held as -37; the cast brings it back to 219, the entry of
        // █.
        utf8 += cp437_glyph(static_cast<uint8_t>(c));
    }
    return utf8;
}

}  // namespace pc
