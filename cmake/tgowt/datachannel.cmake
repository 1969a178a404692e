# The folders of the WebRTC stack (tg_owt) a peer connection with one data
# channel and no media needs: the folders of the objects a program that opens
# such a channel pulls from the whole library, taken from the linker's map.
# Each folder counts alone, not with its subfolders; files of another OS in
# it are left out by the stack's own naming rules (win/, _linux., ...).
# Nothing here reaches ffmpeg, libvpx, opus or libjpeg.
set(tgowt_datachannel_dirs
  api
  api/audio_codecs
  api/call
  api/crypto
  api/rtc_event_log
  api/task_queue
  api/transport
  api/transport/rtp
  api/units
  api/video
  api/video_codecs
  call
  common_video
  common_video/generic_frame_descriptor
  common_video/h264
  logging/rtc_event_log
  logging/rtc_event_log/encoder
  logging/rtc_event_log/events
  media/base
  media/sctp
  modules/audio_processing/include
  modules/congestion_controller/goog_cc
  modules/congestion_controller/rtp
  modules/pacing
  modules/remote_bitrate_estimator
  modules/rtp_rtcp/include
  modules/rtp_rtcp/source
  modules/rtp_rtcp/source/rtcp_packet
  modules/utility
  modules/video_coding
  modules/video_coding/svc
  modules/video_coding/utility
  net/dcsctp/packet
  net/dcsctp/packet/chunk
  net/dcsctp/packet/error_cause
  net/dcsctp/packet/parameter
  net/dcsctp/public
  net/dcsctp/rx
  net/dcsctp/socket
  net/dcsctp/timer
  net/dcsctp/tx
  p2p/base
  p2p/client
  pc
  rtc_base
  rtc_base/deprecated
  rtc_base/experiments
  rtc_base/internal
  rtc_base/memory
  rtc_base/network
  rtc_base/numerics
  rtc_base/strings
  rtc_base/synchronization
  rtc_base/system
  rtc_base/task_utils
  rtc_base/third_party/base64
  # Windows' own socket, thread and version helpers (left out elsewhere).
  rtc_base/win
  stats
  system_wrappers/source)
