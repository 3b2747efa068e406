// What both stand-ins share: the call log, the shapes on the map, the
// boxes shown, and the functions a test calls through the page. Written
// for the tests from the map APIs' published reference; it draws nothing.
var StandIn = (function () {
  'use strict';
  var calls = [];
  var live = [];
  var boxes = [];
  function round(v) { return String(+Number(v).toFixed(4)); }
  var api = {
    calls: calls,
    live: live,
    // Options and arguments as a short text: points as "lat lng".
    text: function text(v) {
      if (v === null || v === undefined)
        return String(v);
      if (typeof v.standInText === "function")
        return v.standInText();
      if (Array.isArray(v))
        return "[" + v.map(text).join(",") + "]";
      if (v.nodeType)
        return "node";
      if (typeof v === "function")
        return "function";
      if (typeof v === "object")
        return "{" + Object.keys(v).map(function (k) { return k + ":" + text(v[k]); }).join(" ") + "}";
      return JSON.stringify(v);
    },
    point: function (lat, lng) { return round(lat) + " " + round(lng); },
    note: function (line) { calls.push(line); },
    show: function (shape) { if (live.indexOf(shape) < 0) live.push(shape); },
    hide: function (shape) { var i = live.indexOf(shape); if (i >= 0) live.splice(i, 1); },
    // A box on the page: a node as it is, a text as markup, as the
    // libraries take their contents.
    openBox: function (content) {
      var box = document.createElement("div");
      box.className = "standin-box";
      box.setAttribute("style", "position: absolute; left: 10px; top: 10px; z-index: 100;");
      if (typeof content === "string")
        box.innerHTML = content;
      else if (content)
        box.appendChild(content);
      document.body.appendChild(box);
      boxes.push(box);
      return box;
    },
    closeBox: function (box) {
      var i = boxes.indexOf(box);
      if (i >= 0)
        boxes.splice(i, 1);
      if (box && box.parentNode)
        box.parentNode.removeChild(box);
    },
    listen: function (target, name, handler) {
      target.standInListeners = target.standInListeners || {};
      (target.standInListeners[name] = target.standInListeners[name] || []).push(handler);
      return {target: target, name: name, handler: handler};
    },
    unlisten: function (registration) {
      var list = registration && registration.target.standInListeners[registration.name];
      var i = list ? list.indexOf(registration.handler) : -1;
      if (i >= 0)
        list.splice(i, 1);
    },
    fire: function (target, name, event) {
      ((target.standInListeners || {})[name] || []).slice().forEach(function (handler) { handler(event); });
    },
    boxes: boxes
  };
  return api;
})();

// The page's state as the stand-in holds it, handed to the test's object:
// "calls" (one a line), "live" (the devices in slot order and the shapes
// on the map) or "boxes" (their texts).
async function StandInReport(what) {
  var text;
  if (what === "calls")
    text = StandIn.calls.join("\n");
  else if (what === "boxes")
    text = StandIn.boxes.map(function (box) { return box.textContent; }).join("\n");
  else
    text = numdevices + " devices [" + devices.slice(0, numdevices).map(function (d) { return d.device_id; }).join(",") + "]; " +
           StandIn.live.map(function (shape) { return shape.standInState(); }).join("; ");
  await appservices.Note(text);
}

// A click on the n-th shape of a kind on the map, or on the map itself.
function StandInClick(kind, n, lat, lng) {
  var found = StandIn.live.filter(function (shape) { return shape.standInKind === kind; });
  var target = kind === "Map" ? StandIn.map : found[Number(n)];
  if (!target)
    throw new Error("no " + kind + " " + n);
  StandIn.fire(target, "click", StandIn.clickEvent(target, Number(lat), Number(lng)));
}

// A click on the element of an open box whose text is the given one.
function StandInClickText(text) {
  var found = null;
  StandIn.boxes.forEach(function (box) {
    box.querySelectorAll("*").forEach(function (e) {
      if (!found && e.textContent === String(text) && e.children.length === 0)
        found = e;
    });
  });
  if (!found)
    throw new Error("no box text " + text);
  found.click();
}
