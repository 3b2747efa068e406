// Stand-in of the Google Maps JavaScript API, version 3: Map, LatLng,
// Marker, Polyline, Polygon, InfoWindow and event, as far as the map page
// uses them.
(function () {
  'use strict';
  var S = StandIn;
  function LatLng(lat, lng) { this.latValue = Number(lat); this.lngValue = Number(lng); }
  LatLng.prototype.lat = function () { return this.latValue; };
  LatLng.prototype.lng = function () { return this.lngValue; };
  LatLng.prototype.standInText = function () { return S.point(this.latValue, this.lngValue); };

  function Map(div, options) {
    S.note("Map " + (div ? div.id : "none") + " " + S.text(options));
    this.center = options.center;
    S.map = this;
  }
  Map.prototype.standInText = function () { return "map"; };
  Map.prototype.setCenter = function (point) { S.note("Map.setCenter " + S.text(point)); this.center = point; };
  Map.prototype.getCenter = function () { return this.center; };

  // Markers, lines and polygons: on the map while their map is set.
  function overlay(kind, describe) {
    function Shape(options) {
      S.note(kind + " " + S.text(options));
      this.standInKind = kind;
      this.options = {};
      this.setOptions(options);
    }
    Shape.prototype.setOptions = function (options) {
      for (var k in options)
        this.options[k] = options[k];
      if ("map" in options)
        this.setMapQuietly(options.map);
    };
    Shape.prototype.setMapQuietly = function (map) {
      if (map)
        S.show(this);
      else
        S.hide(this);
    };
    Shape.prototype.setMap = function (map) {
      S.note(kind + ".setMap " + S.text(map));
      this.options.map = map;
      this.setMapQuietly(map);
    };
    Shape.prototype.standInState = function () { return kind + " " + describe(this.options); };
    return Shape;
  }
  var Marker = overlay("Marker", function (o) { return S.text(o.position) + " " + JSON.stringify(o.title || ""); });
  Marker.prototype.setPosition = function (point) { S.note("Marker.setPosition " + S.text(point)); this.options.position = point; };
  Marker.prototype.getPosition = function () { return this.options.position; };
  Marker.prototype.setTitle = function (title) { S.note("Marker.setTitle " + JSON.stringify(title)); this.options.title = title; };
  var Polyline = overlay("Polyline", function (o) { return S.text(o.path) + " " + o.strokeColor; });
  var Polygon = overlay("Polygon", function (o) { return S.text(o.paths) + " " + o.fillColor; });

  function InfoWindow(options) {
    S.note("InfoWindow " + S.text(options));
    this.content = options.content;
    this.box = null;
  }
  InfoWindow.prototype.open = function (map, anchor) {
    S.note("InfoWindow.open " + S.text(map) + " " + (anchor ? S.text(anchor.getPosition()) : "none"));
    this.close();
    this.box = S.openBox(this.content);
  };
  InfoWindow.prototype.close = function () {
    if (this.box)
      S.closeBox(this.box);
    this.box = null;
  };

  S.clickEvent = function (target, lat, lng) { return {latLng: new LatLng(lat, lng)}; };

  window.google = {maps: {
    Map: Map, LatLng: LatLng, Marker: Marker, Polyline: Polyline, Polygon: Polygon, InfoWindow: InfoWindow,
    event: {
      addListener: function (target, name, handler) {
        S.note("event.addListener " + (target.standInKind || "Map") + " " + name);
        return S.listen(target, name, handler);
      },
      removeListener: function (registration) {
        S.note("event.removeListener " + registration.name);
        S.unlisten(registration);
      }
    }
  }};
})();
