// ---- shared page code: begin (kept identical in parental1.htm and parental_pcedit.htm) ----
// The program fills the page with values it has HTML-escaped; the script
// reads them back through input.value (entity-decoded, so exactly the stored
// text) and writes names into the page only through textContent, never as
// markup.
"use strict";

// Stands in every password field; submitted unchanged it means "keep the
// stored password".
var PLACEHOLDER_HASH = "5e0f7a91c3d84b62e1a09f7d3c6b2e45";

var DAY_NAMES = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
// Days are numbered from Sunday (0) but shown from Monday, in the grid, the
// list and the choice alike.
var DAY_ORDER = [1, 2, 3, 4, 5, 6, 0];
var MONTH_NAMES = ["January", "February", "March", "April", "May", "June", "July", "August",
                   "September", "October", "November", "December"];
var DAY_EMPTY = 7;        // a schedule entry whose day is 7 holds nothing
var SCHEDULE_SLOTS = 10;  // entries per schedule
var USER_FIRST = 1, USER_LAST = 9;  // user 0 is the parents' own account
var NAME_MAX_BYTES = 32;
var IDLE_MIN = 60, IDLE_MAX = 43200;

// Category code -> name; the code is the index.
var CATEGORY_NAMES = [
  "Adult/Mature Content", "Pornography", "Sex Education", "Intimate Apparel/Swimsuit",
  "Nudity", "Alcohol/Tobacco", "Illegal/Questionable", "Gambling",
  "Violence/Hate/Racism", "Weapons", "Abortion", "Arts/Entertainment",
  "Business/Economy", "Cult/Occult", "Illegal Drugs", "Education",
  "Cultural Institutions", "Financial Services", "Brokerage/Trading", "Games",
  "Government/Legal", "Millitary", "Political/Activist Group", "Health",
  "Computers/Internet", "Hacking/Proxy Avoidance", "Search Engines/Portals", "Web Communications",
  "Job Search/Careers", "News/Media", "Personals/Dating", "Reference",
  "Chat/Instant Messaging", "Email", "Newsgroups", "Religion",
  "Shopping", "Auctions", "Real Estate", "Society/Lifestyle",
  "Gay/Lesbian", "Restaurants/Dining/Food", "Sports/Recreation/Hobbies", "Travel",
  "Vehicles", "Humor/Jokes", "Streaming Media/MP3", "Software Downloads",
  "Pay to Surf", "For Kids", "Web Advertisement", "Web Hosting"
];
var CUSTOM_PRESET = 5;
// Preset 3 blocks what preset 2 blocks; it is offered only where it is the
// stored choice, so that the list does not show the same choice twice.
var TWIN_PRESET = 3;
var PRESETS = [
  { label: "Strict", list: "000102030405060708091425" },
  { label: "Moderate", list: "000102040607081425" },
  { label: "Light", list: "01060814" },
  { label: "Light (as chosen earlier)", list: "01060814" },
  { label: "Nothing blocked", list: "" },
  { label: "My own choice", list: null }
];
// The twelve categories the statistics count for the page, in display order.
var STAT_CODES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 25];

// Reads a number the way the program does: blanks, an optional sign,
// digits up to the first other character; no digit reads as 0.
function readNumber(text) {
  var m = /^[ \t\n\v\f\r]*([+-]?)(\d*)/.exec(text == null ? "" : String(text));
  if (!m || m[2] === "") return 0;
  var n = parseInt(m[2], 10);
  return m[1] === "-" ? -n : n;
}
// The low 16 bits, signed, as the program reads flags and indices.
function readI16(text) {
  var n = readNumber(text) & 0xffff;
  return n >= 0x8000 ? n - 0x10000 : n;
}
function isDigits(text) { return /^\d+$/.test(text); }

// ---- MD5 (RFC 1321) of the UTF-8 bytes of a text, as 32 lowercase hex digits.
function utf8Bytes(text) {
  var out = [];
  for (var i = 0; i < text.length; i++) {
    var c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      var d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
        i++;
      } else {
        c = 0xfffd;
      }
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;  // a lone surrogate is sent by the browser as U+FFFD too
    }
    if (c < 0x80) {
      out.push(c);
    } else if (c < 0x800) {
      out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
    } else if (c < 0x10000) {
      out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    } else {
      out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
  }
  return out;
}
var MD5_K = [
  0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
  0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
  0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
  0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
  0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
  0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
  0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
  0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391
];
var MD5_S = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
function md5(text) {
  var bytes = utf8Bytes(text);
  var n = bytes.length;
  var blocks = ((n + 8) >>> 6) + 1;       // room for 0x80 and the 64-bit length
  var w = new Array(blocks * 16);
  for (var i = 0; i < w.length; i++) w[i] = 0;
  for (i = 0; i < n; i++) w[i >> 2] |= bytes[i] << ((i & 3) * 8);
  w[n >> 2] |= 0x80 << ((n & 3) * 8);
  w[blocks * 16 - 2] = (n * 8) >>> 0;
  w[blocks * 16 - 1] = Math.floor(n / 0x20000000);
  var h0 = 0x67452301, h1 = 0xefcdab89, h2 = 0x98badcfe, h3 = 0x10325476;
  for (var b = 0; b < w.length; b += 16) {
    var a = h0, bb = h1, c = h2, d = h3;
    for (var j = 0; j < 64; j++) {
      var f, g, round = j >> 4;
      if (round === 0) { f = (bb & c) | (~bb & d); g = j; }
      else if (round === 1) { f = (d & bb) | (~d & c); g = (5 * j + 1) & 15; }
      else if (round === 2) { f = bb ^ c ^ d; g = (3 * j + 5) & 15; }
      else { f = c ^ (bb | ~d); g = (7 * j) & 15; }
      var t = (a + f + MD5_K[j] + w[b + g]) | 0;
      var s = MD5_S[(round << 2) | (j & 3)];
      a = d; d = c; c = bb;
      bb = (bb + ((t << s) | (t >>> (32 - s)))) | 0;
    }
    h0 = (h0 + a) | 0; h1 = (h1 + bb) | 0; h2 = (h2 + c) | 0; h3 = (h3 + d) | 0;
  }
  var hex = "";
  [h0, h1, h2, h3].forEach(function (v) {
    for (var k = 0; k < 4; k++) hex += ((v >>> (k * 8)) & 255).toString(16).padStart(2, "0");
  });
  return hex;
}

// ---- Form access. Inputs are found by name; a name the program emitted
// twice is read at its first copy, as the program reads it.
var form = document.getElementById("pcform");
function inputByName(name) {
  return form.querySelector('input[name="' + name + '"]');
}
function valueOf(name) {
  var el = inputByName(name);
  return el ? el.value : null;
}
// Sets a field, adding a hidden input when the page has none of that name.
function setField(name, value) {
  var el = inputByName(name);
  if (!el) {
    el = document.createElement("input");
    el.type = "hidden";
    el.name = name;
    document.getElementById("added_fields").appendChild(el);
  }
  el.value = value;
  return el;
}
function el(tag, attrs, text) {
  var e = document.createElement(tag);
  if (attrs) Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
  if (text != null) e.textContent = text;
  return e;
}
function nameBytes(text) { return utf8Bytes(text).length; }
// A category name as an element whose lines may break after each "/"
// ("Violence/Hate/Racism"), never inside a word.
function categoryName(tag, attrs, name) {
  var e = el(tag, attrs);
  name.split("/").forEach(function (part, i, all) {
    e.appendChild(document.createTextNode(part + (i < all.length - 1 ? "/" : "")));
    if (i < all.length - 1) e.appendChild(document.createElement("wbr"));
  });
  return e;
}

// ---- Messages beside fields and in the summary at the top.
function showFieldError(id, message) {
  var box = document.getElementById(id + "_error");
  if (box) {
    box.textContent = message || "";
    box.hidden = !message;
  }
  var input = document.getElementById(id);
  if (input) input.setAttribute("aria-invalid", message ? "true" : "false");
}
function showProblems(list) {
  var box = document.getElementById("problems");
  box.textContent = "";
  if (!list.length) { box.hidden = true; return; }
  box.appendChild(el("strong", null, list.length === 1 ? "Please correct this before going on:" :
                                                          "Please correct these before going on:"));
  var ul = el("ul");
  list.forEach(function (p) { ul.appendChild(el("li", null, p)); });
  box.appendChild(ul);
  box.hidden = false;
  box.scrollIntoView({ block: "start" });
}

// ---- What one page tells the next within this browser tab: the command
// sent and from where (so that the answer can confirm it and land the parent
// where they were), and the settings as stored (so that values carried
// unsaved through a page change are still marked as unsaved).
var memory = (function () {
  try { var m = window.sessionStorage; m.setItem("zv_probe", "1"); m.removeItem("zv_probe"); return m; }
  catch (_) { return null; }
})();
function remember(key, value) {
  if (!memory) return;
  try { if (value == null) memory.removeItem(key); else memory.setItem(key, JSON.stringify(value)); } catch (_) { /* full */ }
}
function recall(key) {
  if (!memory) return null;
  try { var v = memory.getItem(key); return v == null ? null : JSON.parse(v); } catch (_) { return null; }
}
// The command this page answers, as the page before recorded it; null when
// the page was opened directly. A record is good for one answer only, and
// only for a short while (an error page in between does not read it).
var SENT_MAX_AGE_MS = 10 * 60 * 1000;
var arrived = (function () {
  var nav = window.performance && performance.getEntriesByType ? performance.getEntriesByType("navigation")[0] : null;
  var sent = recall("zv_sent");
  remember("zv_sent", null);
  // Reloading the page sends the same form again: it answers the same command.
  if (!sent && nav && nav.type === "reload") sent = recall("zv_answered");
  if (sent && !(Date.now() - sent.at < SENT_MAX_AGE_MS)) sent = null;
  remember("zv_answered", sent);
  return sent;
})();

// Sends the form with the given command; the program answers with a page.
// A second click while the answer is on its way sends nothing more.
var sending = false;
var PAGE = document.documentElement.getAttribute("data-page");
function sendCommand(command, about) {
  if (sending) return;
  sending = true;
  var y = Math.round(window.scrollY);
  remember("zv_sent", { from: PAGE, command: command, y: y, about: about || null, at: Date.now() });
  if (PAGE === "main") remember("zv_main_y", y);
  setField("Submit", command);
  Array.prototype.forEach.call(form.querySelectorAll("input[disabled]"), function (i) {
    if (i.name && !/^ui_/.test(i.name)) i.disabled = false;  // disabled inputs are not sent
  });
  document.body.classList.add("busy");
  form.submit();
}
// A page brought back with the browser's Back button may be sent again.
window.addEventListener("pageshow", function (ev) {
  if (!ev.persisted) return;
  sending = false;
  document.body.classList.remove("busy");
});
// Where the page is shown: where it was left when it sends itself again, and
// where the main page was left when it comes back from the user page.
function landWhereLeft() {
  var y = null;
  if (arrived && arrived.from === PAGE) y = arrived.y;
  else if (arrived && PAGE === "main") y = recall("zv_main_y");
  if (typeof y === "number" && y > 0) window.scrollTo(0, y);
}
// Leaving with unsaved changes asks first; sending the page carries them.
function warnBeforeLeaving(hasChanges) {
  window.addEventListener("beforeunload", function (ev) {
    if (sending || !hasChanges()) return undefined;
    ev.preventDefault();
    ev.returnValue = "";
    return "";
  });
}

// ---- Unsaved changes. A page keeps the state of its settings as stored;
// every part whose state differs is marked, and the action bar names them.
// parts: [{ id: section id, label, now: function -> comparable text }]
function ChangeMarks(parts, baseline) {
  this.parts = parts;
  this.baseline = baseline || this.state();
}
ChangeMarks.prototype.state = function () {
  var s = {};
  this.parts.forEach(function (p) { s[p.id] = p.now(); });
  return s;
};
ChangeMarks.prototype.changed = function () {
  var base = this.baseline;
  return this.parts.filter(function (p) { return p.now() !== base[p.id]; });
};
ChangeMarks.prototype.show = function () {
  var changed = this.changed();
  this.parts.forEach(function (p) {
    var section = document.getElementById(p.id);
    var mark = section.querySelector(".unsaved_mark");
    var on = changed.indexOf(p) >= 0;
    section.classList.toggle("unsaved", on);
    if (mark) mark.hidden = !on;
  });
  return changed;
};

// ---- The action bar: always in sight at the bottom of the window; it
// confirms what the last action saved and names what is not saved yet.
function showStatus(kind, text) {
  var box = document.getElementById("status");
  box.className = "status " + kind;
  box.textContent = text;
  box.hidden = !text;
}
function clockTime(d) {
  return (d.getHours() < 10 ? "0" : "") + d.getHours() + ":" + (d.getMinutes() < 10 ? "0" : "") + d.getMinutes();
}
// The confirmation of what the program just wrote ("" when nothing).
function doneText(word, about) {
  var who = about && about.name ? " \u201c" + about.name + "\u201d" : "";
  switch (word) {
  case "settings": return "Settings saved at " + clockTime(new Date()) + ": the filter has taken them up.";
  case "times": return "Times saved at " + clockTime(new Date()) + ": the filter has taken them up.";
  case "user": return "User" + who + " saved at " + clockTime(new Date()) + ": the filter has taken it up.";
  case "removed": return "User" + who + " removed at " + clockTime(new Date()) + ": they are logged out.";
  case "counts": return "Counts cleared at " + clockTime(new Date()) + ".";
  case "device_logout": return "Device" + who + " logged out at " + clockTime(new Date()) + ".";
  case "device_pause": return "Filtering of device" + who + " paused at " + clockTime(new Date()) + ".";
  case "device_pause_end": return "Filtering of device" + who + " is on again since " + clockTime(new Date()) + ".";
  case "list_add": return "Site" + who + " listed at " + clockTime(new Date()) + ": the filter has taken it up.";
  case "log_cleared": return "Activity log cleared at " + clockTime(new Date()) + ".";
  case "budget_saved": return "Daily time" + who + " saved at " + clockTime(new Date()) + ": the filter has taken it up.";
  case "budget_removed": return "Daily time" + who + " removed at " + clockTime(new Date()) + ": the filter has taken it up.";
  case "budget_added": return "Time" + who + " added at " + clockTime(new Date()) + ": it counts from now.";
  case "list_remove": return "Site" + who + " taken off the list at " + clockTime(new Date()) + ": the filter has taken it up.";
  default: return "";
  }
}
function pageNote(id) {
  var e = document.getElementById(id);
  return e ? e.textContent.trim() : "";
}

// ---- Password pair. The fields start with the placeholder (stored
// password kept), with nothing (a new account), or with the hash of a
// password typed earlier and carried through a page change. Whatever is
// typed is hashed here; the page never sends a password in clear.
function PasswordPair(id1, id2, required) {
  this.a = document.getElementById(id1);
  this.b = document.getElementById(id2);
  this.id = id1;
  this.required = required;
  this.startA = this.a.value;
  this.startB = this.b.value;
  // A field that still holds the stand-in is selected on entry, so that
  // typing replaces it instead of adding to it.
  var self = this;
  [this.a, this.b].forEach(function (i) {
    i.addEventListener("focus", function () {
      if (i.value === self.startA && i.value.length === 32) i.select();
    });
  });
}
PasswordPair.prototype.changed = function () {
  return this.a.value !== this.startA || this.b.value !== this.startB;
};
// Returns {hash, changed} or {error}.
PasswordPair.prototype.result = function () {
  if (!this.changed()) {
    if (this.startA.length === 32) return { hash: this.startA, changed: this.startA !== PLACEHOLDER_HASH };
    if (this.required) return { error: "Enter a password, and the same password again to confirm it." };
    return { hash: PLACEHOLDER_HASH, changed: false };
  }
  if (this.a.value === "" && this.b.value === "")
    return { error: "The password cannot be empty: enter a password in both fields." };
  if (this.a.value !== this.b.value)
    return { error: "The two passwords differ: type the same password in both fields." };
  return { hash: md5(this.a.value), changed: true };
};
PasswordPair.prototype.check = function () {
  var r = this.result();
  showFieldError(this.id, r.error || "");
  return r;
};
PasswordPair.prototype.store = function (hash) {
  this.a.value = hash;
  this.b.value = hash;
};

// ---- Category choice: a preset, or the parent's own list of categories
// written as two-digit codes.
function listToFlags(list) {
  var flags = [];
  for (var c = 0; c < CATEGORY_NAMES.length; c++) flags.push(false);
  if (list == null || list.length % 2) return flags;
  for (var i = 0; i + 1 < list.length; i += 2) {
    var code = readNumber(list.substr(i, 2));
    if (code >= 0 && code < CATEGORY_NAMES.length) flags[code] = true;
  }
  return flags;
}
function flagsToList(flags) {
  var list = "";
  for (var c = 0; c < flags.length; c++) if (flags[c]) list += (c < 10 ? "0" : "") + c;
  return list;
}
function presetLabel(preset) {
  return preset >= 0 && preset < PRESETS.length ? PRESETS[preset].label : PRESETS[0].label;
}
function CategoryPicker(root, presetField, customField) {
  this.presetField = presetField;
  this.customField = customField;
  var preset = readNumber(valueOf(presetField)) & 0xffff;
  if (preset > CUSTOM_PRESET) preset = 0;
  this.custom = valueOf(customField) || "";
  this.select = root.querySelector("select");
  this.boxes = [];
  var self = this;
  PRESETS.forEach(function (p, i) {
    if (i === TWIN_PRESET && preset !== TWIN_PRESET) return;
    self.select.appendChild(el("option", { value: String(i) }, p.label));
  });
  this.select.value = String(preset);
  var grid = root.querySelector(".catgrid");
  // The 52 names are many: a box above them shows only those that match.
  var find = root.querySelector(".catfind");
  if (find) {
    var none = root.querySelector(".catfind_none");
    find.addEventListener("input", function () {
      var words = find.value.trim().toLowerCase();
      var shown = 0;
      Array.prototype.forEach.call(grid.children, function (label) {
        var hit = !words || label.textContent.toLowerCase().indexOf(words) >= 0;
        label.hidden = !hit;
        if (hit) shown++;
      });
      if (none) none.hidden = shown > 0;
    });
  }
  CATEGORY_NAMES.forEach(function (name, code) {
    var id = root.id + "_cat" + code;
    var label = el("label", { "for": id });
    var box = el("input", { type: "checkbox", id: id, "data-code": String(code) });
    label.appendChild(box);
    label.appendChild(categoryName("span", null, name));
    grid.appendChild(label);
    self.boxes.push(box);
  });
  this.note = root.querySelector(".catnote");
  this.select.addEventListener("change", function () { self.show(true); if (self.onChange) self.onChange(); });
  grid.addEventListener("change", function () { if (self.onChange) self.onChange(); });
  this.show(false);
}
// The choice as it would be stored, for telling a change: the preset, and
// the own list only while it is the one in use.
CategoryPicker.prototype.now = function () {
  var preset = this.preset();
  if (preset !== CUSTOM_PRESET) return String(preset);
  return preset + ":" + flagsToList(this.boxes.map(function (b) { return b.checked; }));
};
// The categories the choice blocks.
CategoryPicker.prototype.count = function () {
  return this.boxes.filter(function (b) { return b.checked; }).length;
};
CategoryPicker.prototype.preset = function () { return parseInt(this.select.value, 10); };
CategoryPicker.prototype.show = function (fromChange) {
  var preset = this.preset();
  if (fromChange && this.shown === CUSTOM_PRESET) this.keepCustom();  // leaving the own choice
  var flags;
  if (preset !== CUSTOM_PRESET) {
    flags = listToFlags(PRESETS[preset].list);
  } else if (fromChange && this.custom === "" && this.shown != null) {
    flags = listToFlags(PRESETS[this.shown].list);  // start from the preset just shown
  } else {
    flags = listToFlags(this.custom);
  }
  this.boxes.forEach(function (b, code) {
    b.checked = flags[code];
    b.disabled = preset !== CUSTOM_PRESET;
  });
  this.shown = preset;
  var count = flags.filter(Boolean).length;
  this.note.textContent = preset === CUSTOM_PRESET ? "Tick the categories to block." :
    count ? "This choice blocks the " + count + " ticked " + (count === 1 ? "category." : "categories.") :
    "This choice blocks no category.";
};
CategoryPicker.prototype.keepCustom = function () {
  this.custom = flagsToList(this.boxes.map(function (b) { return b.checked; }));
};
// Writes the choice into the form fields; the own list is kept while a
// preset is chosen, so choosing "My own choice" again brings it back.
CategoryPicker.prototype.store = function () {
  var preset = this.preset();
  if (preset === CUSTOM_PRESET) this.keepCustom();
  setField(this.presetField, String(preset));
  setField(this.customField, this.custom);
};

// ---- Weekly schedule: up to ten entries, each a day with a first and a
// last half-hour (slots 0..47). An entry is stored in three fields named
// PREFIX_schedule_day_N, PREFIX_schedule_time_start_N, PREFIX_schedule_time_end_N.
function slotStart(slot) {
  var h = Math.floor(slot / 2);
  return (h < 10 ? "0" : "") + h + (slot % 2 ? ":30" : ":00");
}
function slotEnd(slot) { return slot >= 47 ? "24:00" : slotStart(slot + 1); }
function scheduleField(prefix, part, n) { return prefix + "_schedule_" + part + "_" + n; }

function readSchedule(prefix) {
  var entries = [];
  for (var n = 0; n < SCHEDULE_SLOTS; n++) {
    var day = valueOf(scheduleField(prefix, "day", n));
    if (day == null || readNumber(day) === DAY_EMPTY) continue;
    entries.push({
      slot: n,
      day: readNumber(day),
      start: readNumber(valueOf(scheduleField(prefix, "time_start", n))),
      end: readNumber(valueOf(scheduleField(prefix, "time_end", n)))
    });
  }
  return entries;
}
function freeSlots(prefix) {
  var used = {};
  readSchedule(prefix).forEach(function (e) { used[e.slot] = true; });
  var free = [];
  for (var n = 0; n < SCHEDULE_SLOTS; n++) if (!used[n]) free.push(n);
  return free;
}
// Removes later copies of a field name so that what the script shows is
// what the program reads.
function dropDuplicateFields() {
  var seen = {};
  Array.prototype.forEach.call(form.querySelectorAll("input[name]"), function (i) {
    if (i.type !== "hidden") return;
    if (seen[i.name]) i.parentNode.removeChild(i); else seen[i.name] = true;
  });
}

var MULTI_DAYS = {
  everyday: { label: "Every day", days: [0, 1, 2, 3, 4, 5, 6] },
  weekdays: { label: "Monday to Friday", days: [1, 2, 3, 4, 5] },
  weekend: { label: "Saturday and Sunday", days: [6, 0] }
};

// opts: root, prefix, addCommand, deleteCommand, beforeSend() -> problems[]
function ScheduleEditor(opts) {
  var self = this;
  this.opts = opts;
  this.root = opts.root;
  this.entries = readSchedule(opts.prefix);
  this.editing = null;  // slot being changed, or null when adding
  this.day = this.root.querySelector(".sched_day");
  this.start = this.root.querySelector(".sched_start");
  this.end = this.root.querySelector(".sched_end");
  this.addButton = this.root.querySelector(".sched_add");
  this.cancelButton = this.root.querySelector(".sched_cancel");
  this.fillDays(true);
  for (var s = 0; s < 48; s++) {
    this.start.appendChild(el("option", { value: String(s) }, slotStart(s)));
    this.end.appendChild(el("option", { value: String(s) }, slotEnd(s)));
  }
  this.start.value = "16";
  this.end.value = "39";
  this.addButton.addEventListener("click", function () { self.save(); });
  this.cancelButton.addEventListener("click", function () { self.stopEditing(); });
  // Times picked but not added yet are not lost in silence: saving the
  // whole page asks about them (pendingEntries).
  this.touched = false;
  [this.day, this.start, this.end].forEach(function (c) {
    c.addEventListener("change", function () { self.touched = true; self.checkTimes(); });
  });
  this.drawWeek();
  this.drawList();
  this.stopEditing();
}
ScheduleEditor.prototype.fillDays = function (withGroups) {
  this.day.textContent = "";
  var self = this;
  DAY_ORDER.forEach(function (i) { self.day.appendChild(el("option", { value: String(i) }, DAY_NAMES[i])); });
  if (withGroups) {
    Object.keys(MULTI_DAYS).forEach(function (k) {
      self.day.appendChild(el("option", { value: k }, MULTI_DAYS[k].label));
    });
  }
};
ScheduleEditor.prototype.idBase = function () { return this.root.id; };
ScheduleEditor.prototype.checkTimes = function () {
  var s = parseInt(this.start.value, 10), e = parseInt(this.end.value, 10);
  var msg = "";
  if (e < s) msg = "The end (" + slotEnd(e) + ") is before the start (" + slotStart(s) + "): choose a later end.";
  showFieldError(this.idBase() + "_times", msg);
  return msg;
};
ScheduleEditor.prototype.drawWeek = function () {
  var grid = this.root.querySelector(".week");
  grid.textContent = "";
  grid.appendChild(el("div", { "class": "wk-corner" }));
  for (var h = 0; h < 24; h++) {
    grid.appendChild(el("div", { "class": "wk-hour", style: "grid-column: span 2" }, h % 3 ? "" : String(h)));
  }
  var on = [];
  for (var d = 0; d < 7; d++) { on.push([]); for (var s = 0; s < 48; s++) on[d].push(false); }
  this.entries.forEach(function (e) {
    if (e.day < 0 || e.day > 6) return;
    for (var s = Math.max(0, e.start); s <= Math.min(47, e.end); s++) on[e.day][s] = true;
  });
  DAY_ORDER.forEach(function (d) {
    grid.appendChild(el("div", { "class": "wk-day" }, DAY_NAMES[d].slice(0, 3)));
    for (s = 0; s < 48; s++) {
      grid.appendChild(el("div", { "class": on[d][s] ? "wk-cell on" : "wk-cell",
                                   title: DAY_NAMES[d] + " " + slotStart(s) + "–" + slotEnd(s) +
                                          (on[d][s] ? ": filtered" : "") }));
    }
  });
};
ScheduleEditor.prototype.drawList = function () {
  var self = this;
  var body = this.root.querySelector(".sched_list tbody");
  body.textContent = "";
  var sorted = this.entries.slice().sort(function (a, b) {
    return ((a.day + 6) % 7) - ((b.day + 6) % 7) || a.start - b.start;
  });
  sorted.forEach(function (e) {
    var tr = el("tr", { "data-slot": String(e.slot) });
    tr.appendChild(el("td", null, e.day >= 0 && e.day <= 6 ? DAY_NAMES[e.day] : "Day " + e.day));
    tr.appendChild(el("td", null, slotStart(Math.max(0, Math.min(47, e.start)))));
    tr.appendChild(el("td", null, slotEnd(Math.max(0, Math.min(47, e.end)))));
    var td = el("td", { "class": "actions" });
    var change = el("button", { type: "button", "class": "small" }, "Change");
    change.addEventListener("click", function () { self.startEditing(e); });
    var del = el("button", { type: "button", "class": "small danger" }, "Delete");
    del.addEventListener("click", function () { self.remove(e); });
    td.appendChild(change);
    td.appendChild(del);
    tr.appendChild(td);
    body.appendChild(tr);
  });
  this.root.querySelector(".sched_empty").hidden = this.entries.length > 0;
  this.root.querySelector(".sched_list").hidden = this.entries.length === 0;
  var full = this.entries.length >= SCHEDULE_SLOTS;
  this.root.querySelector(".sched_full").hidden = !full || this.editing != null;
};
ScheduleEditor.prototype.startEditing = function (e) {
  this.editing = e.slot;
  this.fillDays(false);
  this.day.value = String(e.day);
  this.start.value = String(Math.max(0, Math.min(47, e.start)));
  this.end.value = String(Math.max(0, Math.min(47, e.end)));
  this.addButton.textContent = "Save this change";
  this.addButton.disabled = false;
  this.cancelButton.hidden = false;
  this.root.querySelector(".sched_legend").textContent = "Change the entry:";
  this.root.querySelector(".sched_full").hidden = true;
  this.checkTimes();
  this.day.focus();
};
ScheduleEditor.prototype.stopEditing = function () {
  this.editing = null;
  this.fillDays(true);
  this.day.value = "1";
  this.addButton.textContent = "Add these times";
  this.addButton.disabled = this.entries.length >= SCHEDULE_SLOTS;
  this.cancelButton.hidden = true;
  this.root.querySelector(".sched_legend").textContent = "Add times:";
  this.root.querySelector(".sched_full").hidden = this.entries.length < SCHEDULE_SLOTS;
  showFieldError(this.idBase() + "_times", "");
};
// The entries the picker holds as {slot, day, start, end}, with the slots
// they would take: one for a change, one per day for new times.
ScheduleEditor.prototype.picked = function () {
  var problems = [];
  var timeProblem = this.checkTimes();
  if (timeProblem) problems.push(timeProblem);
  var start = this.start.value, end = this.end.value;
  var days = MULTI_DAYS[this.day.value] ? MULTI_DAYS[this.day.value].days : [parseInt(this.day.value, 10)];
  var slots = this.editing != null ? [this.editing] : freeSlots(this.opts.prefix);
  if (this.editing == null && days.length > slots.length) {
    problems.push("A schedule holds at most " + SCHEDULE_SLOTS + " entries: " +
                  (slots.length ? "only " + slots.length + " more can be added" : "delete one first") + ".");
  }
  var entries = days.slice(0, slots.length).map(function (d, i) {
    return { slot: slots[i], day: d, start: start, end: end };
  });
  return { entries: entries, problems: problems };
};
// What the picker shows in words ("Monday to Friday 08:00–18:00").
ScheduleEditor.prototype.pickedText = function () {
  var option = this.day.options[this.day.selectedIndex];
  return (option ? option.textContent : "") + " " + slotStart(parseInt(this.start.value, 10)) + "–" +
         slotEnd(parseInt(this.end.value, 10));
};
// Times picked or changed in the picker and not added yet, or null.
ScheduleEditor.prototype.pending = function () {
  return this.touched || this.editing != null ? this.picked() : null;
};
ScheduleEditor.prototype.save = function () {
  var p = this.opts.prefix;
  var pick = this.picked();
  var problems = pick.problems;
  var days = pick.entries.map(function (e) { return e.day; });
  var free = pick.entries.map(function (e) { return e.slot; });
  var start = this.start.value, end = this.end.value;
  problems = problems.concat(this.opts.beforeSend());
  if (problems.length) { showProblems(problems); return; }
  setField("new_schedule_index", "-1");
  if (this.editing != null) {
    setField(scheduleField(p, "day", this.editing), String(days[0]));
    setField(scheduleField(p, "time_start", this.editing), start);
    setField(scheduleField(p, "time_end", this.editing), end);
  } else {
    // The first new entry goes into the new-schedule fields with its slot;
    // further days of a group are added as fields of their own slots.
    setField("new_schedule_index", String(free[0]));
    setField("new_schedule_day", String(days[0]));
    setField("new_schedule_time_start", start);
    setField("new_schedule_time_end", end);
    // Their empty "_old" inputs say the slot was free on this page, so a
    // slot another page filled meanwhile is not written over.
    for (var i = 1; i < days.length; i++) {
      setField(scheduleField(p, "day", free[i]), String(days[i]));
      setField(scheduleField(p, "time_start", free[i]), start);
      setField(scheduleField(p, "time_end", free[i]), end);
      ["day", "time_start", "time_end"].forEach(function (part) {
        setField(scheduleField(p, part, free[i]) + "_old", "");
      });
    }
  }
  sendCommand(this.opts.addCommand);
};
ScheduleEditor.prototype.remove = function (e) {
  var what = (DAY_NAMES[e.day] || "Day " + e.day) + " " + slotStart(Math.max(0, e.start)) + "–" +
             slotEnd(Math.min(47, e.end));
  if (!window.confirm("Delete the times " + what + "?")) return;
  var problems = this.opts.beforeSend();
  if (problems.length) { showProblems(problems); return; }
  setField("new_schedule_index", "-1");
  setField(scheduleField(this.opts.prefix, "day", e.slot), String(DAY_EMPTY));
  sendCommand(this.opts.deleteCommand);
};

// Live checks of the user name as it is typed.
function nameProblem(name) {
  if (name === "") return "Enter a name for the user.";
  if (name.indexOf('"') >= 0) return "The name cannot contain a double quote (\").";
  if (nameBytes(name) > NAME_MAX_BYTES)
    return "The name is too long: at most " + NAME_MAX_BYTES +
           " characters (letters with accents and other symbols count as two or more).";
  return "";
}
// ---- shared page code: end ----

// ---- The sites allowed or blocked by name (one profile's two lists). The
// rows come from the program; adding or removing a site is an action of
// the page like the device commands, sent with the whole form.
//   commands: { add: "...", remove: "..." }, check(): problems before
//   sending, userOld: the user's stored name (user page) or null.
// ---- Daily time budgets (main page): each change is sent at once with
// the whole form, like the lists; check() gives problems before sending.
function TimeBudgets(check) {
  var table = document.getElementById("budgets_table");
  if (!table) return;
  var rows = table.querySelectorAll("tbody tr");
  table.hidden = rows.length === 0;
  document.getElementById("budgets_empty").hidden = rows.length > 0;
  var DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
  var dayBox = document.getElementById("budget_day_inputs");
  DAYS.forEach(function (name, d) {
    var l = document.createElement("label");
    l.textContent = name + " ";
    var i = document.createElement("input");
    i.type = "number"; i.min = "0"; i.max = "1440"; i.id = "ui_budget_day_" + d; i.placeholder = "as above";
    l.appendChild(i);
    dayBox.appendChild(l);
  });
  var all = document.getElementById("ui_budget_all");
  var cats = document.getElementById("ui_budget_cats");
  all.addEventListener("change", function () { cats.disabled = all.checked; });
  var error = document.getElementById("budget_error");
  function send(command, profile, index, user, old, about, fields) {
    var problems = check();
    if (problems.length) { showProblems(problems); return; }
    setField("zv_budget_profile", profile);
    setField("zv_budget_index", index);
    setField("zv_budget_user_old", user);
    setField("zv_budget_old", old);
    Object.keys(fields).forEach(function (k) { setField(k, fields[k]); });
    sendCommand(command, { name: about });
  }
  function minutes(text) {
    if (!/^[0-9]{1,4}$/.test(text)) return -1;
    var v = parseInt(text, 10);
    return v <= 1440 ? v : -1;
  }
  document.getElementById("budget_save").addEventListener("click", function () {
    var sel = document.getElementById("ui_budget_profile");
    var opt = sel.options[sel.selectedIndex];
    var problem = "";
    if (!opt || opt.getAttribute("data-free") === "-1") problem = "That profile has 3 daily times already: remove one first.";
    var wd = minutes(document.getElementById("ui_budget_weekday").value.trim());
    var we = minutes(document.getElementById("ui_budget_weekend").value.trim());
    if (!problem && (wd < 0 || we < 0)) problem = "Give the minutes as a number from 0 to 1440.";
    var fields = {};
    for (var d = 0; d < 7 && !problem; ++d) {
      var own = document.getElementById("ui_budget_day_" + d).value.trim();
      var v = own === "" ? (d === 0 || d === 6 ? we : wd) : minutes(own);
      if (v < 0) problem = "Give the minutes of " + DAYS[d] + " as a number from 0 to 1440.";
      fields["zv_budget_day_" + d] = String(v);
    }
    var scope = "all";
    if (!all.checked) {
      var chosen = Array.prototype.filter.call(cats.options, function (o) { return o.selected; });
      if (!chosen.length && !problem) problem = "Choose all web use or at least one category.";
      scope = chosen.map(function (o) { return o.value; }).join(",");
    }
    fields.zv_budget_scope = scope;
    error.hidden = !problem;
    error.textContent = problem;
    if (problem) return;
    send("zv_budget_save", opt.value, opt.getAttribute("data-free"), opt.getAttribute("data-user"), "",
         opt.textContent, fields);
  });
  Array.prototype.forEach.call(rows, function (tr) {
    var who = tr.querySelector(".budget_who").textContent;
    var p = tr.getAttribute("data-profile"), i = tr.getAttribute("data-index");
    var user = tr.getAttribute("data-user"), old = tr.getAttribute("data-old");
    Array.prototype.forEach.call(tr.querySelectorAll(".budget_add"), function (b) {
      b.addEventListener("click", function () {
        var m = b.getAttribute("data-minutes");
        if (!window.confirm("Add " + m + " minutes today for " + who + "?")) return;
        send("zv_budget_add", p, i, user, old, who, { zv_budget_minutes: m });
      });
    });
    tr.querySelector(".budget_remove").addEventListener("click", function () {
      if (!window.confirm("Remove this daily time for " + who + "? Its sites are then open as the rules say.")) return;
      send("zv_budget_remove", p, i, user, old, who, {});
    });
  });
}

function SiteLists(commands, check, userOld) {
  var box = document.getElementById("lists_box");
  if (!box) return;
  var profile = box.getAttribute("data-profile");
  if (profile === "") {
    box.hidden = true;
    document.getElementById("lists_none").hidden = false;
    return;
  }
  var rows = box.querySelectorAll("#lists_table tbody tr");
  document.getElementById("lists_table").hidden = rows.length === 0;
  document.getElementById("lists_empty").hidden = rows.length > 0;
  var entry = document.getElementById("ui_list_entry");
  var error = document.getElementById("list_error");
  function send(command, kind, site) {
    var problems = check();
    if (problems.length) { showProblems(problems); return; }
    setField("zv_list_profile", profile);
    setField("zv_list_kind", kind);
    setField("zv_list_entry", site);
    if (userOld !== null) setField("zv_list_user_old", userOld);
    sendCommand(command, { name: site });
  }
  function add(kind) {
    var site = entry.value.trim();
    error.hidden = !!site;
    error.textContent = site ? "" : "Type a site first, for example school.example.";
    if (site) send(commands.add, kind, site);
  }
  document.getElementById("list_allow").addEventListener("click", function () { add("allow"); });
  document.getElementById("list_block").addEventListener("click", function () { add("block"); });
  entry.addEventListener("keydown", function (ev) {
    if (ev.key === "Enter") { ev.preventDefault(); add("block"); }
  });
  Array.prototype.forEach.call(rows, function (tr) {
    var b = tr.querySelector(".list_remove");
    b.classList.add("small");
    b.addEventListener("click", function () {
      var site = tr.getAttribute("data-entry");
      var kind = tr.getAttribute("data-kind");
      var what = kind === "allow" ? "allowed" : "blocked";
      if (!window.confirm("Take " + site + " off the " + what + " sites? Its category then decides again.")) return;
      send(commands.remove, kind, site);
    });
  });
}
