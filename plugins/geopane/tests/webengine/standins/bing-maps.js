// Stand-in of the Bing Maps AJAX control, version 7.0: Map, Location,
// Pushpin, Polyline, Polygon, Infobox, Color, Point, Events and loadModule,
// as far as the map page uses them.
(function () {
  'use strict';
  var S = StandIn;
  function Location(lat, lng) { this.latitude = Number(lat); this.longitude = Number(lng); }
  Location.prototype.standInText = function () { return S.point(this.latitude, this.longitude); };
  function Color(a, r, g, b) { this.a = a; this.r = r; this.g = g; this.b = b; }
  Color.prototype.standInText = function () { return "Color(" + [this.a, this.r, this.g, this.b].join(",") + ")"; };
  function Point(x, y) { this.x = x; this.y = y; }

  // Entities show while they are in the map's collection.
  function entity(kind, describe) {
    function Shape(where, options) {
      S.note(kind + " " + S.text(where) + " " + S.text(options || {}));
      this.standInKind = kind;
      this.where = where;
      this.options = options || {};
    }
    Shape.prototype.setOptions = function (options) {
      S.note(kind + ".setOptions " + S.text(options));
      for (var k in options)
        this.options[k] = options[k];
    };
    Shape.prototype.standInState = function () { return kind + " " + describe(this); };
    return Shape;
  }
  var Pushpin = entity("Pushpin", function (p) { return S.text(p.where) + " " + JSON.stringify(p.options.text || ""); });
  Pushpin.prototype.setLocation = function (where) { S.note("Pushpin.setLocation " + S.text(where)); this.where = where; };
  Pushpin.prototype.getLocation = function () { return this.where; };
  var Polyline = entity("Polyline", function (p) { return S.text(p.where) + " " + S.text(p.options.strokeColor); });
  var Polygon = entity("Polygon", function (p) { return S.text(p.where) + " " + S.text(p.options.fillColor); });
  var Infobox = entity("Infobox", function (p) { return S.text(p.where); });

  function Map(div, options) {
    S.note("Map " + (div ? div.id : "none") + " " + S.text(options));
    this.center = options.center;
    this.div = div;
    var map = this;
    this.entities = {
      push: function (shape) {
        S.note("entities.push " + shape.standInKind);
        S.show(shape);
        if (shape.standInKind === "Infobox")
          shape.box = S.openBox(shape.options.htmlContent);
      },
      remove: function (shape) {
        S.note("entities.remove " + shape.standInKind);
        S.hide(shape);
        if (shape.box)
          S.closeBox(shape.box);
        shape.box = null;
      }
    };
    S.map = map;
  }
  Map.prototype.standInText = function () { return "map"; };
  Map.prototype.setView = function (options) { S.note("Map.setView " + S.text(options)); this.center = options.center; };
  Map.prototype.getCenter = function () { return this.center; };
  // Pixels from the division's top left, at a fixed scale around the
  // centre: enough for the page to hand a point on.
  Map.prototype.tryPixelToLocation = function (point) {
    var width = this.div ? this.div.clientWidth : 0;
    var height = this.div ? this.div.clientHeight : 0;
    return new Location(this.center.latitude - (point.y - height / 2) * 1e-5, this.center.longitude + (point.x - width / 2) * 1e-5);
  };

  // A click event on the map at a point given as latitude and longitude.
  S.clickEvent = function (target, lat, lng) {
    if (target !== S.map)
      return {targetType: "pushpin", target: target};
    var width = target.div.clientWidth, height = target.div.clientHeight;
    return {targetType: "map", target: target,
            getX: function () { return width / 2 + (lng - target.center.longitude) / 1e-5; },
            getY: function () { return height / 2 - (lat - target.center.latitude) / 1e-5; }};
  };

  window.Microsoft = {Maps: {
    Map: Map, Location: Location, Pushpin: Pushpin, Polyline: Polyline, Polygon: Polygon, Infobox: Infobox,
    Color: Color, Point: Point, Themes: {},
    Events: {
      addHandler: function (target, name, handler) {
        S.note("Events.addHandler " + target.standInKind + " " + name);
        return S.listen(target, name, handler);
      },
      removeHandler: function (registration) {
        S.note("Events.removeHandler " + registration.name);
        S.unlisten(registration);
      }
    },
    loadModule: function (name, options) {
      S.note("loadModule " + name);
      setTimeout(function () {
        if (name === "Microsoft.Maps.Themes.BingTheme") {
          var BingTheme = function () { S.note("Themes.BingTheme"); };
          BingTheme.prototype.standInText = function () { return "BingTheme"; };
          window.Microsoft.Maps.Themes.BingTheme = BingTheme;
        }
        if (options && options.callback)
          options.callback();
      }, 0);
    }
  }};
  Map.prototype.standInKind = "Map";
})();
