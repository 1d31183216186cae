-- Creates an Ardour session with one stereo track and records a take onto
-- it from the Dummy backend, so that the track holds a region over two
-- capture files (Ardour's Lua has no import without the editor).
--
--   ardour7-lua record_session.lua SESSION_DIR NAME SECONDS
--
-- Prints "take <frames> <left capture> <right capture>" and then "recorded".
local dir, name, seconds = arg[1], arg[2], tonumber(arg[3])
assert(dir and name and seconds, "usage: record_session.lua SESSION_DIR NAME SECONDS")

assert(create_session(dir, name, 48000), "cannot create the session")
local tracks = Session:new_audio_track(2, 2, nil, 1, "klor", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true)
assert(tracks:size() == 1, "no track")
local track
for t in tracks:iter() do track = t end

track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
Session:maybe_enable_record(false)
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(math.floor(seconds * 1000000))
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(500000)
-- Disarmed, the stopped track monitors the disk: its plug-ins hear silence
-- between bounces, not the backend's input.
track:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)

local regions = track:playlist():region_list()
assert(regions:size() == 1, "expected one recorded region, got " .. regions:size())
for r in regions:iter() do
  local audio = r:to_audioregion()
  assert(audio:n_channels() == 2, "the take is not stereo")
  assert(r:position():samples() == 0 and r:start():samples() == 0, "the take does not start at 0")
  print(string.format("take %d %s %s", r:length():samples(), r:source(0):to_filesource():path(),
                      r:source(1):to_filesource():path()))
end
Session:save_state("", false, false, false, false, false)
close_session()
print("recorded")
quit()
