// Texts cut to a bounded length between characters, never inside one: a cut inside a surrogate
// pair shows "�", and one inside an emoji with a skin tone or a sequence of joined emoji shows
// its parts. Plain functions, no DOM: node tests them.

const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });

const isHighSurrogate = (unit) => unit >= 0xd800 && unit <= 0xdbff;

// The longest start of `text` of at most `units` UTF-16 units that ends between two characters
// as a reader counts them (grapheme clusters). A first character longer than that on its own (a
// letter under dozens of combining marks) is cut between its code points instead of vanishing.
export function cutText(text, units) {
  const s = String(text);
  if (s.length <= units) return s;
  // Only the start is segmented, however long the text: whether a character ends at a place
  // depends on what comes before it and on the code point after it, which the two units beyond
  // the limit hold whole.
  let end = 0;
  for (const { index } of graphemes.segment(s.slice(0, units + 2))) {
    if (index > units) break;
    end = index;
  }
  if (end === 0 && units > 0) end = isHighSurrogate(s.charCodeAt(units - 1)) ? units - 1 : units;
  return s.slice(0, end);
}
