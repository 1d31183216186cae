-- Loads the session record_session.lua made, and for each case inserts a
-- fresh KLOR Distortion (LV2) on the track, sets it up, waits until Ardour
-- has taken the plug-in's latency, and bounces the take through it.
--
--   ardour7-lua bounce_cases.lua SESSION_DIR NAME URI PORTS CASE...
--
-- PORTS maps port symbols to LV2 port indices: "level=4,latency=9,...".
-- A CASE is "name:symbol=value,symbol=value" or "name:preset=Label".
-- Per case it prints
--   bounce <name> <latency port> <Ardour's latency> <left file> <right file>
-- and "bounced" at the end.
local dir, name, uri, port_list = arg[1], arg[2], arg[3], arg[4]
assert(dir and name and uri and port_list and arg[5],
       "usage: bounce_cases.lua SESSION_DIR NAME URI PORTS CASE...")

local function pairs_of(list)  -- "a=1,b=2" -> { {"a","1"}, {"b","2"} }
  local out = {}
  for key, value in string.gmatch(list, "([^,=]+)=([^,]*)") do out[#out + 1] = { key, value } end
  return out
end

local port_index = {}
for _, kv in ipairs(pairs_of(port_list)) do port_index[kv[1]] = tonumber(kv[2]) end

assert(load_session(dir, name), "cannot load the session")
local track
for t in Session:get_tracks():iter() do track = t:to_track() end
local take
for r in track:playlist():region_list():iter() do take = r end
local audio = take:to_audioregion()
audio:set_fade_in_active(false)
audio:set_fade_out_active(false)

-- set_processor_param counts control ports only; map a port index to that.
local function control_index(plugin, symbol)
  local wanted = assert(port_index[symbol], "no port " .. symbol)
  for i = 0, plugin:parameter_count() - 1 do
    local port, ok = plugin:nth_parameter(i, true)
    if ok and port == wanted then return i end
  end
  error("port " .. symbol .. " is not a control")
end

local function insert_plugin()
  local proc = ARDOUR.LuaAPI.new_plugin(Session, uri, ARDOUR.PluginType.LV2, "")
  assert(not proc:isnil(), "Ardour cannot load " .. uri)
  assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "cannot insert the plug-in")
  return proc, proc:to_insert():plugin(0)
end

local function apply(proc, plugin, settings)
  for _, kv in ipairs(pairs_of(settings)) do
    if kv[1] == "preset" then
      local preset = plugin:preset_by_label(kv[2])
      assert(preset, "no preset " .. kv[2])
      assert(plugin:load_preset(preset), "cannot load preset " .. kv[2])
    else
      assert(ARDOUR.LuaAPI.set_processor_param(proc, control_index(plugin, kv[1]), tonumber(kv[2])),
             "cannot set " .. kv[1])
    end
  end
end

-- Ardour bounces through the running instance without activating it again,
-- so every change must be over first: the level ramp and glides (10 ms),
-- the anti-aliased mode's fill and crossfade, and the latency port, which
-- changes on the first run that sees the mode and which Ardour takes on a
-- later cycle. The stopped engine keeps running the track on silence; wait
-- for 200 ms of processed audio and for Ardour to agree with the port.
local settle_frames = 48000 // 5

local function settled_latency(proc, plugin)
  local latency = control_index(plugin, "latency")
  local start = AudioEngine:processed_samples()
  local port
  for _ = 1, 100 do
    ARDOUR.LuaAPI.usleep(100000)
    port = ARDOUR.LuaAPI.get_processor_param(proc, latency, true)
    if AudioEngine:processed_samples() - start >= settle_frames and port == proc:signal_latency() then
      break
    end
  end
  assert(AudioEngine:processed_samples() - start >= settle_frames, "the engine does not run")
  return port, proc:signal_latency()
end

local from = take:position():samples()
local to = from + take:length():samples()
for i = 5, #arg do
  local case, settings = string.match(arg[i], "^([^:]+):(.*)$")
  assert(case, "bad case " .. arg[i])
  local proc, plugin = insert_plugin()
  apply(proc, plugin, settings)
  local port, ardour = settled_latency(proc, plugin)
  local bounce = track:bounce_range(from, to, ARDOUR.InterThreadInfo(), track:main_outs(), false,
                                    "klor-" .. case)
  assert(not bounce:isnil(), "bounce failed")
  assert(bounce:to_audioregion():n_channels() == 2, "the bounce is not stereo")
  print(string.format("bounce %s %d %d %s %s", case, math.floor(port), ardour,
                      bounce:source(0):to_filesource():path(), bounce:source(1):to_filesource():path()))
  track:remove_processor(proc, nil, true)
end
close_session()
print("bounced")
quit()
