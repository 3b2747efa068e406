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

local function reply_text(origin, text)
	origin.send(st.message({}):tag("gcm", { xmlns = "google:mobile:data" }):text(text));
end

local function reply(origin, object)
	reply_text(origin, json.encode(object));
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

-- Lines appended to the inject file go up to the last client that sent a
-- downstream message, each as one message stanza: the tests' phones.
local inject_path = module:get_option_string("fcm_test_inject");
local last_origin;
local injected = 0;

module:hook("pre-message/bare", function(event)
	if event.stanza:get_child("gcm", "google:mobile:data") then
		last_origin = event.origin;
	end
end, 20);

if inject_path then
	module:add_timer(0.1, function()
		local file = last_origin and io.open(inject_path, "r");
		if file then
			local n = 0;
			for line in file:lines() do
				n = n + 1;
				if n > injected and line ~= "" then
					reply_text(last_origin, line);
				end
			end
			if n > injected then
				injected = n;
			end
			file:close();
		end
		return 0.1;
	end);
end
