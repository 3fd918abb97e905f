// Texts cut to a bounded length between characters, never inside one: a cut inside a surrogate
// pair shows "�", and one inside an emoji with a skin tone or a sequence of joined emoji shows
// its parts. Plain functions, no DOM: node tests them.

// Firefox before 125, still the last release of some older systems, has no Intl.Segmenter;
// building one there unguarded would stop every page at its first import.
const graphemes = typeof Intl.Segmenter === "function" ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;

const isHighSurrogate = (unit) => unit >= 0xd800 && unit <= 0xdbff;

// The longest start of `text` of at most `units` UTF-16 units that ends between two characters
// as a reader counts them (grapheme clusters). A first character longer than that on its own (a
// letter under dozens of combining marks) is cut between its code points instead of vanishing.
// Without a segmenter the cut falls between code points: the longest start of at most `units`
// units that does not end inside a surrogate pair, so a skin tone may part from its emoji there.
export function cutText(text, units) {
  const s = String(text);
  if (s.length <= units) return s;
  if (!graphemes) return s.slice(0, codePointEnd(s, units));
  // Only the start is segmented, however long the text: whether a character ends at a place
  // depends on what comes before it and on the code point after it, which the two units beyond
  // the limit hold whole.
  let end = 0;
  for (const { index } of graphemes.segment(s.slice(0, units + 2))) {
    if (index > units) break;
    end = index;
  }
  if (end === 0) end = codePointEnd(s, units);
  return s.slice(0, end);
}

// The last place at or before `units` that is between two code points of the longer text `s`.
function codePointEnd(s, units) {
  return units > 0 && isHighSurrogate(s.charCodeAt(units - 1)) ? units - 1 : units;
}
