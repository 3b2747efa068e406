// What the Google Maps and Bing Maps pages share: the page variables, the
// device and zone tables behind the viewer's script functions, and the
// calls into `appservices`. Each page defines its map library's side:
// mapname, windowstyle, and the functions newPoint, centreOn, unmap,
// listen, unlisten, closeWindow, trackLine, outlineShape, areaShape,
// newColour, polygonColour, poleMarker, movePole, newLocation (a track
// point's entry with its marker), placeDevice (a known device's current
// position) and newDeviceMarker (a new device's marker), and
// openDeviceWindow.
'use strict';
var appservices = null;
var mapid = 0;
var map = null;
var devices = [];
var numdevices = 0;
var polygons = [];
var polygonsviewmode = "area";
var auto_center = false;
var initialized = false;
var errloglevel = 3;
var infowindow = null;
var nomap = "";
var reported = false;

function element(tag, text) {
  var e = document.createElement(tag);
  if (text !== undefined)
    e.textContent = String(text);
  return e;
}

async function log(text) {
  if (!appservices)
    return;
  try { await appservices.LogMessage(errloglevel, String(text)); } catch (e) {}
}

// A guarded call: a failure counts as the fallback.
async function ask(name, args, fallback) {
  if (!appservices)
    return fallback;
  try { return await appservices[name].apply(null, args); } catch (e) { return fallback; }
}

// The library from its host, before the page's load ends; none without a
// host.
function loadLibrary(libraryhost, path) {
  if (libraryhost === "")
    return;
  var library = document.createElement("script");
  library.src = libraryhost + path;
  document.head.appendChild(library);
}

// Why the page has no map, when its library is not there.
function libraryMissing(libraryhost) {
  return libraryhost === "" ? "the map library is missing: no library host is set"
                            : "the map library is missing: it did not load from " + libraryhost;
}

function mapMade() {
  devices = [];
  numdevices = 0;
  polygons = [];
  initialized = true;
  reportLoaded();
}

async function reportLoaded() {
  if (!appservices || reported)
    return;
  if (nomap !== "") {
    reported = true;
    await log(mapname + mapid + ": " + nomap + ".");
    return;
  }
  if (!initialized)
    return;
  reported = true;
  await log(mapname + mapid + " loaded.");
  await ask("MapReady", [mapid]);
}

function SetAppServices(obj) { appservices = obj; }
async function SetMapID(ident) {
  mapid = ident;
  await reportLoaded();
}
function EnableAutoCenter() { auto_center = true; }

function windowDivision() {
  var div = element("div");
  div.setAttribute("style", windowstyle);
  return div;
}

async function OnVideoChannelClicked(devid, chindex) {
  closeWindow();
  await ask("PopupLiveVideoStream", [Number(devid), Number(chindex)]);
}

async function deviceTitle(devid, name) {
  var speed = Number(await ask("GetDeviceSpeed", [devid], 0)) || 0;
  return speed >= 1 ? name + "\n" + Math.round(speed) + " kmph" : name;
}

function findDevice(devid) {
  for (var i = 0; i < numdevices; i++)
    if (devices[i] && String(devices[i].device_id) === String(devid))
      return i;
  return -1;
}

// The name and image address a position comes with; the name is asked
// for when it comes empty.
async function deviceLooks(devid, devname) {
  var looks = {name: String(devname), image: ""};
  if (appservices) {
    if (looks.name === "")
      looks.name = String(await ask("GetDeviceName", [devid], "") || "");
    looks.image = String(await ask("GetDeviceImageAddress", [devid], "") || "");
  }
  return looks;
}

async function SetLocation(devid, devname, lat, lng, locindex, locname) {
  if (!initialized)
    return;
  var point;
  try {
    point = newPoint(Number(lat), Number(lng));
  } catch (e) {
    return;
  }
  var looks = await deviceLooks(devid, devname);
  var index = Number(locindex);
  var slot = findDevice(devid);
  if (slot >= 0) {
    var dev = devices[slot];
    if (looks.name !== "")
      dev.device_name = looks.name;
    if (index >= 0) {
      if (!dev.locations)
        dev.locations = [];
      if (dev.locations[index])
        unmap(dev.locations[index].marker);
      dev.locations[index] = newLocation(point, locname, looks.image);
    } else {
      await placeDevice(dev, point, looks.image);
    }
    if (auto_center && numdevices === 1)
      centreOn(point);
    return;
  }
  var entry = {device_id: devid, device_name: looks.name, marker: null, locations: null, pointlist: [], polyline: null};
  if (index >= 0) {
    entry.locations = [];
    entry.locations[index] = newLocation(point, locname, looks.image);
  } else {
    entry.marker = await newDeviceMarker(entry, point, looks.image);
  }
  devices[numdevices] = entry;
  if (entry.marker)
    listen(entry.marker, "click", function () { openDeviceWindow(entry); });
  numdevices++;
  if (auto_center && numdevices === 1)
    centreOn(point);
}

function removeEntry(dev) {
  if (dev.marker)
    unmap(dev.marker);
  if (dev.polyline)
    unmap(dev.polyline);
  (dev.locations || []).forEach(function (location) {
    if (location)
      unmap(location.marker);
  });
}

function RemoveDevice(devid) {
  var slot = findDevice(devid);
  if (slot < 0)
    return;
  removeEntry(devices[slot]);
  devices[slot] = devices[numdevices - 1];
  numdevices--;
  devices.length = numdevices;
}

function RemoveAllDevices() {
  for (var i = 0; i < numdevices; i++)
    if (devices[i])
      removeEntry(devices[i]);
  devices = [];
  numdevices = 0;
}

function RemoveDeviceLocationIndex(devid, locindex) {
  var slot = findDevice(devid);
  if (slot < 0 || !devices[slot].locations)
    return;
  var index = Number(locindex);
  var location = devices[slot].locations[index];
  if (!location)
    return;
  unmap(location.marker);
  delete devices[slot].locations[index];
}

function ConnectPointsForAllDevices() {
  for (var i = 0; i < numdevices; i++) {
    var dev = devices[i];
    if (!dev || !dev.locations)
      continue;
    if (dev.polyline) {
      unmap(dev.polyline);
      dev.polyline = null;
    }
    dev.pointlist = [];
    dev.locations.forEach(function (location) {
      if (location)
        dev.pointlist.push(location.point);
    });
    if (dev.pointlist.length >= 2)
      dev.polyline = trackLine(dev.pointlist);
  }
}

function SetCenter(lat, lng) {
  if (!initialized)
    return;
  try {
    centreOn(newPoint(Number(lat), Number(lng)));
  } catch (e) {
    log(e.message);
  }
}

function polygonEntry(polyindex) {
  var i = Number(polyindex);
  if (!polygons[i])
    polygons[i] = {poles: [], color: newColour(), polygon: null, handler: null};
  return polygons[i];
}

function polygonClick(i) {
  return function () { ask("PolygonClicked", [mapid, i]); };
}

function poleClick(i, j) {
  return function () { ask("PolygonPoleClicked", [mapid, i, j]); };
}

function removeShape(entry) {
  if (entry.polygon) {
    unmap(entry.polygon);
    entry.polygon = null;
  }
  if (entry.handler) {
    unlisten(entry.handler);
    entry.handler = null;
  }
}

// Only filled polygons report clicks.
function rebuildPolygon(i) {
  var entry = polygons[i];
  if (!entry)
    return;
  removeShape(entry);
  var points = [];
  entry.poles.forEach(function (pole) {
    if (pole)
      points.push(pole.point);
  });
  if (points.length < 2)
    return;
  if (points.length < 3 || polygonsviewmode === "outline") {
    entry.polygon = outlineShape(points.length >= 3 ? points.concat([points[0]]) : points, entry.color);
    return;
  }
  entry.polygon = areaShape(points, entry.color);
  entry.handler = listen(entry.polygon, "click", polygonClick(i));
}

function SetPolygonsViewMode(mode) {
  polygonsviewmode = String(mode);
  for (var i = 0; i < polygons.length; i++)
    rebuildPolygon(i);
}

function SetPolygonColor(polyindex, o, r, g, b) {
  try {
    polygonEntry(polyindex).color = polygonColour(o, r, g, b);
    rebuildPolygon(Number(polyindex));
  } catch (e) {
    log(e.message);
  }
}

function SetPolygonPole(polyindex, poleindex, lat, lng) {
  try {
    var i = Number(polyindex);
    var j = Number(poleindex);
    var entry = polygonEntry(i);
    var point = newPoint(Number(lat), Number(lng));
    var pole = entry.poles[j];
    if (pole && pole.marker) {
      movePole(pole.marker, point, j);
      pole.point = point;
    } else {
      var marker = poleMarker(point, j);
      entry.poles[j] = {point: point, marker: marker, handler: listen(marker, "click", poleClick(i, j))};
    }
    rebuildPolygon(i);
  } catch (e) {
    log(e.message);
  }
}

function removePole(entry, j) {
  var pole = entry.poles[j];
  if (pole && pole.marker)
    unmap(pole.marker);
  if (pole && pole.handler)
    unlisten(pole.handler);
  entry.poles.splice(j, 1);
}

function RemovePolygonPole(polyindex, poleindex) {
  var entry = polygons[Number(polyindex)];
  var j = Number(poleindex);
  if (!entry || !entry.poles[j])
    return;
  removePole(entry, j);
  rebuildPolygon(Number(polyindex));
}

function ClearPolygon(polyindex) {
  var entry = polygons[Number(polyindex)];
  if (!entry)
    return;
  removeShape(entry);
  for (var j = entry.poles.length - 1; j >= 0; j--)
    removePole(entry, j);
}

// The later polygons move down one index: their registrations that exist
// are made again with the new one.
function DeletePolygon(polyindex) {
  var i = Number(polyindex);
  ClearPolygon(i);
  if (i < 0 || i >= polygons.length)
    return;
  polygons.splice(i, 1);
  for (var k = i; k < polygons.length; k++) {
    var entry = polygons[k];
    if (!entry)
      continue;
    if (entry.handler) {
      unlisten(entry.handler);
      entry.handler = listen(entry.polygon, "click", polygonClick(k));
    }
    for (var j = entry.poles.length - 1; j >= 0; j--) {
      var pole = entry.poles[j];
      if (pole && pole.handler) {
        unlisten(pole.handler);
        pole.handler = listen(pole.marker, "click", poleClick(k, j));
      }
    }
  }
}

function ClearPolygons() {
  for (var i = polygons.length - 1; i >= 0; i--)
    DeletePolygon(i);
}
