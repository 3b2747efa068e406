-- Plays the push service for the client tests: records every downstream
-- gcm JSON text, one line each, and answers by the device token it is
-- addressed to.
local st = require "util.stanza";
local json = require "util.json";

local record_path = module:get_option_string("fcm_test_record");

local function record(text)
	local file = io.open(record_path, "a");
	if file then
		file:write(text, "\n");
		file:close();
	end
end

local function reply(origin, object)
	origin.send(st.message({}):tag("gcm", { xmlns = "google:mobile:data" }):text(json.encode(object)));
end

local function close_soon(origin)
	module:add_timer(0.3, function()
		origin:close();
	end);
end

module:hook("pre-message/bare", function(event)
	local origin, stanza = event.origin, event.stanza;
	local gcm = stanza:get_child("gcm", "google:mobile:data");
	if not gcm then
		return;
	end
	local text = gcm:get_text() or "";
	record(text);
	local message = json.decode(text);
	if type(message) ~= "table" or message.message_type == "ack" then
		return true;
	end
	local to, id = message.to, message.message_id;
	if to == "ack-me" then
		reply(origin, { message_type = "ack", from = to, message_id = id });
	elseif to == "nack-me" then
		reply(origin, { message_type = "nack", from = to, message_id = id,
			error = "BAD_REGISTRATION", error_description = "gone" });
	elseif to == "receipt-me" then
		reply(origin, { message_type = "receipt", from = to, message_id = "dr2:" .. id });
	elseif to == "upstream-me" then
		reply(origin, { from = "device-up", category = "com.example.push", message_id = "up-1",
			data = { hello = "wor>ld" } });
	elseif to == "drain-me" then
		reply(origin, { message_type = "control", from = "fcm", control_type = "CONNECTION_DRAINING" });
		close_soon(origin);
	elseif to == "close-me" then
		close_soon(origin);
	end
	return true;
end, 10);
