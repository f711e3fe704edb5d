// The parts of the two page templates that the program and the pages agree
// on: every tag that carries a marker, every hidden input, and every marker
// that stands as element text, in page order. The look of the pages may
// change freely; these bytes may not.
//
//   node fixed_parts.js PAGE.htm...   prints them as JSON (to record them)
'use strict';

const fs = require('fs');
const path = require('path');

function fixedParts(text) {
  const parts = [];
  // Comments are skipped: a marker named in a comment is not a place.
  const body = text.replace(/<!--[\s\S]*?-->/g, '');
  for (const m of body.matchAll(/<[^<>]*>|\$\$[A-Z0-9_]+\$\$/g)) {
    const t = m[0];
    if (t[0] !== '<' || /\$\$[A-Z0-9_]+\$\$/.test(t) || /^<input type="hidden"/.test(t)) parts.push(t);
  }
  return parts;
}

// Markers of the pages' own, beyond the agreed ones; a part that carries one
// of them may be added anywhere.
const OWN_MARKER = /\$\$ZV[A-Z0-9_]*\$\$/;

// What is wrong with a page's parts against the recorded ones: [] when each
// recorded part is there byte for byte, as often as it was, and every other
// part carries a marker of the pages' own. Their order may change with the
// layout: no agreed name occurs twice, so the program reads them alike.
function compareParts(recorded, now) {
  const left = new Map();
  for (const p of recorded) left.set(p, (left.get(p) || 0) + 1);
  const problems = [];
  for (const p of now) {
    if (left.get(p)) { left.set(p, left.get(p) - 1); continue; }
    if (!OWN_MARKER.test(p)) problems.push('changed or added: ' + p);
  }
  for (const [p, n] of left) if (n) problems.push('missing: ' + p);
  return problems;
}

module.exports = { fixedParts, compareParts };

if (require.main === module) {
  const out = {};
  for (const f of process.argv.slice(2)) out[path.basename(f)] = fixedParts(fs.readFileSync(f, 'utf8'));
  process.stdout.write(JSON.stringify(out, null, 1) + '\n');
}
