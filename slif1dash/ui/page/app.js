// The page: the board drawn from the event stream, the settings editor.
"use strict";

// The board as the virtual SLI-F1 draws it: same layout, colours and names.
const SVG = "http://www.w3.org/2000/svg";
const SEGMENTS = {
  "0": "abcdef", "1": "bc", "2": "abdeg", "3": "abcdg", "4": "bcfg",
  "5": "acdfg", "6": "acdefg", "7": "abc", "8": "abcdefg", "9": "abcdfg",
  "-": "g", "r": "eg", " ": "", "?": "abeg",
};
const RPM_COLOURS = ["#30d158", "#ffd60a", "#ff453a"];
const WARNING_COLOURS = ["#ff9f0a", "#0a84ff"];
const LED_OFF = "#2c2c2e", SEG_ON = "#ff3b30", SEG_OFF = "#2a1515";
const DIGIT_W = 36, DIGIT_H = 64, SEG_T = 7, DIGIT_PITCH = 50, DIGITS_Y = 84;

const token = document.querySelector('meta[name="slif1-token"]').content ||
  new URLSearchParams(location.hash.slice(1)).get("token") || "";

function element(name, attributes, parent) {
  const made = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) made.setAttribute(key, value);
  if (parent) parent.appendChild(made);
  return made;
}

function html(name, attributes, parent, text) {
  const made = document.createElement(name);
  for (const [key, value] of Object.entries(attributes || {})) made.setAttribute(key, value);
  if (text !== undefined) made.textContent = text;
  if (parent) parent.appendChild(made);
  return made;
}

function segmentRects(x, y) {
  const w = DIGIT_W, h = DIGIT_H, t = SEG_T, half = (h - 3 * t) / 2;
  return {
    a: [x + t, y, w - 2 * t, t], b: [x + w - t, y + t, t, half],
    c: [x + w - t, y + (h + t) / 2, t, half], d: [x + t, y + h - t, w - 2 * t, t],
    e: [x, y + (h + t) / 2, t, half], f: [x, y + t, t, half],
    g: [x + t, y + (h - t) / 2, w - 2 * t, t],
  };
}

const board = { rpm: [], warning: [], digits: {} };

function drawBoard() {
  const svg = element("svg", { viewBox: "0 0 560 200", id: "board-picture", role: "img" },
                      document.getElementById("board"));
  element("rect", { x: 0, y: 0, width: 560, height: 200, rx: 18, fill: "#0b0b0c" }, svg);
  const labels = element("g", { "font-size": 11, fill: "#8e8e93", "text-anchor": "middle" }, svg);
  for (const [x, text] of [[123, "LEFT"], [280, "GEAR"], [437, "RIGHT"]])
    element("text", { x: x, y: 186 }, labels).textContent = text;
  const led = (group, number, colour, cx) => {
    const made = element("circle", { class: "led " + group + " off", "data-led": number,
                                     cx: cx, cy: 40, r: 9, fill: LED_OFF }, svg);
    made.dataset.colour = colour;
    return made;
  };
  for (let i = 0; i < 3; i++) board.warning.push(led("warning", i + 1, WARNING_COLOURS[0], 30 + 25 * i));
  for (let i = 0; i < 15; i++)
    board.rpm.push(led("rpm", i + 1, RPM_COLOURS[Math.floor(i / 5)], 125 + 22 * i + 10 * Math.floor(i / 5)));
  for (let i = 3; i < 6; i++) board.warning.push(led("warning", i + 1, WARNING_COLOURS[1], 480 + 25 * (i - 3)));
  const digit = (where, x) => {
    const group = element("g", { class: "digit", "data-position": where, "data-char": " " }, svg);
    const segs = {};
    for (const [name, r] of Object.entries(segmentRects(x, DIGITS_Y)))
      segs[name] = element("rect", { class: "seg off", "data-seg": name, x: r[0], y: r[1],
                                     width: r[2], height: r[3], rx: 2, fill: SEG_OFF }, group);
    const point = element("circle", { class: "point off", cx: x + DIGIT_W + 6,
                                      cy: DIGITS_Y + DIGIT_H - SEG_T / 2, r: 4, fill: SEG_OFF }, group);
    board.digits[where] = { group: group, segs: segs, point: point };
  };
  for (let i = 0; i < 4; i++) digit("left" + (i + 1), 30 + DIGIT_PITCH * i);
  digit("gear", 280 - DIGIT_W / 2);
  for (let i = 0; i < 4; i++) digit("right" + (i + 1), 344 + DIGIT_PITCH * i);
}

function setLed(circle, on) {
  circle.setAttribute("class", circle.getAttribute("class").replace(/ (on|off)$/, on ? " on" : " off"));
  circle.setAttribute("fill", on ? circle.dataset.colour : LED_OFF);
}

function setDigit(where, char, point) {
  const digit = board.digits[where];
  const known = Object.prototype.hasOwnProperty.call(SEGMENTS, char) ? char : "?";
  digit.group.setAttribute("data-char", known);
  const lit = SEGMENTS[known];
  for (const [name, rect] of Object.entries(digit.segs)) {
    const on = lit.includes(name);
    rect.setAttribute("class", on ? "seg on" : "seg off");
    rect.setAttribute("fill", on ? SEG_ON : SEG_OFF);
  }
  digit.point.setAttribute("class", point ? "point on" : "point off");
  digit.point.setAttribute("fill", point ? SEG_ON : SEG_OFF);
}

// A panel's text as the board shows it: "." and ":" light the point of the
// character before them; the first four characters show, from the left.
function panelDigits(text) {
  const digits = [];
  for (const char of text) {
    if (char === "." || char === ":") {
      if (digits.length) digits[digits.length - 1].point = true;
    } else {
      digits.push({ char: char, point: false });
    }
  }
  while (digits.length < 4) digits.push({ char: " ", point: false });
  return digits.slice(0, 4);
}

function showImage(image) {
  image.rpm.forEach((on, i) => setLed(board.rpm[i], on));
  image.warning.forEach((on, i) => setLed(board.warning[i], on));
  setDigit("gear", image.gear || " ", image.gear_point);
  for (const side of ["left", "right"])
    panelDigits(image[side]).forEach((d, i) => setDigit(side + (i + 1), d.char, d.point));
}

function showState(state) {
  showImage(state.image);
  const title = state.game && choices && choices.games[state.game];
  document.getElementById("game").textContent =
    state.game ? (title ? title + " (" + state.game + ")" : state.game) : "none";
  document.getElementById("rate").textContent = state.rate_hz + " Hz";
  document.getElementById("board-state").textContent = state.board.connected
    ? "connected: " + (state.board.identity || "(no identity)") : "not connected";
  const rows = Object.entries(state.skipped).sort((a, b) => b[1] - a[1]);
  const body = document.querySelector("#skipped tbody");
  body.replaceChildren();
  if (!rows.length) html("td", {}, html("tr", {}, body), "none");
  for (const [reason, count] of rows) {
    const row = html("tr", {}, body);
    html("td", {}, row, reason);
    html("td", { class: "count" }, row, String(count));
  }
}

function listen() {
  const link = document.getElementById("link");
  const stream = new EventSource("/api/events");
  stream.addEventListener("state", (event) => {
    link.textContent = "live";
    link.className = "live";
    showState(JSON.parse(event.data));
  });
  stream.addEventListener("settings", () => {
    if (!edited) load().catch(() => {});
    else say("Another page saved the settings; Revert shows them.", true);
  });
  stream.onerror = () => { link.textContent = "reconnecting"; link.className = "pending"; };
}

async function call(method, path, body) {
  const options = { method: method, headers: {} };
  if (method !== "GET") options.headers["X-Slif1-Token"] = token;
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  const answer = await response.json().catch(() => ({ error: response.statusText }));
  if (response.status === 403 && method !== "GET")
    answer.error = (answer.error || "refused") + " (was the bridge restarted? reload the page)";
  if (!response.ok) throw Object.assign(new Error(answer.error || response.statusText), answer);
  return answer;
}

async function doctor() {
  const list = document.getElementById("findings");
  try {
    const answer = await call("GET", "/api/doctor");
    list.replaceChildren();
    if (!answer.findings.length) html("li", {}, list, "nothing to report");
    for (const found of answer.findings) {
      const item = html("li", { class: found.problem ? "problem" : "ok" }, list,
                        (found.problem ? "\u2717 " : "\u2713 ") + found.subject + ": " + found.text);
      if (found.next_step) html("div", { class: "note" }, item, "next: " + found.next_step);
    }
  } catch (error) {
    list.replaceChildren(html("li", { class: "problem" }, null, error.message));
  }
}

// -- the settings editor ------------------------------------------------------

let loaded = null;   // the document as the server sent it
let choices = null;
let previewTimer = null;
let edited = false;  // changes of this page's own, not saved yet

function say(text, bad) {
  const message = document.getElementById("message");
  message.textContent = text;
  message.className = bad ? "problem" : "ok";
}

function options(select, names, chosen) {
  select.replaceChildren();
  for (const name of names) html("option", { value: name }, select, name);
  select.value = chosen;
}

function panelList(id, chosen) {
  const box = document.getElementById(id);
  box.replaceChildren();
  html("span", { class: "label" }, box, box.dataset.label);
  const names = Array.isArray(chosen) ? chosen : [chosen];
  names.forEach((name, i) => {
    const select = html("select", { id: id + "-" + i, "data-list": id }, box);
    options(select, choices.panels, name);
    if (i > 0) {
      const drop = html("button", { type: "button", class: "small", title: "remove" }, box, "\u00d7");
      drop.addEventListener("click", () => { select.remove(); drop.remove(); changed(); });
    }
  });
  const add = html("button", { type: "button", class: "small", id: id + "-add" }, box, "+ fallback");
  add.addEventListener("click", () => {
    panelList(id, panels(id).concat([choices.panels[choices.panels.length - 1]]));
    changed();
  });
}

function panels(id) {
  return Array.from(document.querySelectorAll('select[data-list="' + id + '"]'), (s) => s.value);
}

function carRow(name, car) {
  const row = html("tr", {}, document.querySelector("#cars tbody"));
  const cell = () => html("td", {}, row);
  html("input", { class: "car", value: name }, cell());
  html("input", { class: "shift", type: "number", step: "10", min: "100",
                  value: car.shift_rpm === undefined ? "" : car.shift_rpm }, cell());
  html("input", { class: "gears", value: (car.gears || []).join(", ") }, cell());
  const drop = html("button", { type: "button", class: "small", title: "remove" }, cell(), "\u00d7");
  drop.addEventListener("click", () => { row.remove(); changed(); });
}

function fill(answer) {
  loaded = answer.settings;
  choices = answer.choices;
  const display = loaded.display, rpm = loaded.rpm, warnings = loaded.warnings;
  panelList("left_panel", display.left_panel);
  panelList("right_panel", display.right_panel);
  options(document.getElementById("speed_unit"), choices.speed_units, display.speed_unit);
  document.getElementById("blank_after").value = display.blank_after;
  const leds = document.getElementById("warning_leds");
  leds.replaceChildren();
  warnings.leds.forEach((name, i) => {
    const label = html("label", {}, leds, "LED " + (i + 1) + " ");
    options(html("select", { id: "warning-" + (i + 1), class: "warning" }, label), choices.warnings, name);
  });
  document.getElementById("low_fuel_laps").value = warnings.low_fuel_laps;
  document.getElementById("low_fuel_fraction").value = warnings.low_fuel_fraction;
  options(document.getElementById("rev_lights"), choices.rev_lights, rpm.lights);
  document.getElementById("rpm_start").value = rpm.start;
  document.getElementById("rpm_full").value = rpm.full;
  const flash = document.getElementById("flash");
  flash.replaceChildren();
  for (const name of choices.warnings.filter((n) => n !== "none")) {
    const label = html("label", {}, flash, (name === "shift" ? "shift lights" : name) + " ");
    html("input", { id: "flash-" + name, class: "flash", type: "number", step: "0.5", min: "0",
                    max: "50", "data-name": name,
                    value: loaded.flash[name] === undefined ? 0 : loaded.flash[name] }, label);
  }
  document.querySelector("#cars tbody").replaceChildren();
  for (const [name, car] of Object.entries(loaded.cars || {})) carRow(name, car);
  const redlines = document.querySelector("#redlines tbody");
  redlines.replaceChildren();
  const learned = Object.entries(answer.redlines).sort();
  if (!learned.length) html("td", {}, html("tr", {}, redlines), "none yet");
  for (const [car, value] of learned) {
    const row = html("tr", {}, redlines);
    html("td", {}, row, car);
    html("td", { class: "count" }, row, Math.round(value) + " rpm");
  }
  if (answer.preview) say("Unsaved changes from another page show on the board; Revert ends them.");
  document.getElementById("config-path").textContent = answer.path
    ? "Config file: " + answer.path : "No config file is in effect: Save needs the bridge started with --config FILE.";
}

function number(id) {
  const text = document.getElementById(id).value.trim();
  return text === "" ? null : Number(text);
}

// The document the editor holds: the loaded one with the edited keys replaced,
// so that keys the page does not show go back unchanged.
function collect() {
  const data = JSON.parse(JSON.stringify(loaded));
  Object.assign(data.display, {
    left_panel: panels("left_panel"), right_panel: panels("right_panel"),
    speed_unit: document.getElementById("speed_unit").value, blank_after: number("blank_after"),
  });
  Object.assign(data.warnings, {
    leds: Array.from(document.querySelectorAll("select.warning"), (s) => s.value),
    low_fuel_laps: number("low_fuel_laps"), low_fuel_fraction: number("low_fuel_fraction"),
  });
  Object.assign(data.rpm, { lights: document.getElementById("rev_lights").value,
                            start: number("rpm_start"), full: number("rpm_full") });
  data.flash = {};
  for (const input of document.querySelectorAll("input.flash")) {
    const value = input.value.trim() === "" ? 0 : Number(input.value);
    if (value !== 0 || input.dataset.name === "shift") data.flash[input.dataset.name] = value;
  }
  data.cars = {};
  for (const row of document.querySelectorAll("#cars tbody tr")) {
    const name = row.querySelector(".car").value.trim();
    if (!name) continue;
    const car = {};
    const shift = row.querySelector(".shift").value.trim();
    if (shift !== "") car.shift_rpm = Number(shift);
    const gears = row.querySelector(".gears").value.split(",").map((g) => g.trim()).filter((g) => g);
    if (gears.length) car.gears = gears.map(Number);
    data.cars[name] = car;
  }
  return data;
}

function changed() {
  edited = true;
  clearTimeout(previewTimer);
  previewTimer = setTimeout(async () => {
    try {
      await call("POST", "/api/preview", collect());
      say("Showing on the board; not saved yet.");
    } catch (error) {
      say((error.key ? error.key + ": " : "") + error.message, true);
    }
  }, 120);
}

async function load() {
  fill(await call("GET", "/api/settings"));
  edited = false;
}

function wire() {
  const form = document.getElementById("settings");
  form.addEventListener("change", changed);
  form.addEventListener("input", (event) => { if (event.target.tagName === "INPUT") changed(); });
  form.addEventListener("submit", (event) => event.preventDefault());
  document.getElementById("add-car").addEventListener("click", () => carRow("", {}));
  document.getElementById("save").addEventListener("click", async () => {
    clearTimeout(previewTimer);
    try {
      const answer = await call("PUT", "/api/settings", collect());
      await load();
      say("Saved to " + answer.saved + (answer.backup ? " (the old file is " + answer.backup + ")" : "") + ".");
    } catch (error) {
      say((error.key ? error.key + ": " : "") + error.message, true);
    }
  });
  document.getElementById("revert").addEventListener("click", async () => {
    clearTimeout(previewTimer);
    try {
      await call("DELETE", "/api/preview");
      await load();
      say("Back to the saved settings.");
    } catch (error) {
      say(error.message, true);
    }
  });
  document.getElementById("test-leds").addEventListener("click", async () => {
    try {
      const answer = await call("POST", "/api/test-leds");
      say("LED test: " + answer.seconds + " s.");
    } catch (error) {
      say(error.message, true);
    }
  });
  document.getElementById("recheck").addEventListener("click", doctor);
}

drawBoard();
wire();
listen();
load().catch((error) => say("cannot read the settings: " + error.message, true));
doctor();
