-- Test accounts for the push client: it logs in over SASL PLAIN as
-- "<sender id>@<host>" with the application's server key. Prosody's own
-- PLAIN check refuses an "@" in the user name, so the profile maps the
-- identity to the account "<sender id>" first.
local new_sasl = require "util.sasl".new;
local nodeprep = require "util.encodings".stringprep.nodeprep;

local accounts = module:get_option("fcm_test_accounts", {});

local provider = {};

function provider.test_password(username, password)
	return accounts[username] ~= nil and accounts[username] == password;
end
function provider.get_password() return nil, "Password not available."; end
function provider.set_password() return nil, "Not supported."; end
function provider.user_exists(username) return accounts[username] ~= nil; end
function provider.create_user() return nil, "Not supported."; end
function provider.delete_user() return nil, "Not supported."; end
function provider.users() return next, accounts, nil; end

function provider.get_sasl_handler()
	return new_sasl(module.host, {
		plain_test = function(_, username, password)
			return provider.test_password(username, password), true;
		end;
		nodeprep = function(identity)
			local node, domain = identity:match("^([^@]+)@(.+)$");
			if node and domain == module.host then
				return nodeprep(node);
			end
			return nodeprep(identity);
		end;
	});
end

module:provides("auth", provider);
