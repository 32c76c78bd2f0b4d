# Sourced: start_xvfb starts a private X server on the first free display and sets
# XVFB_PID and XVFB_DISPLAY (":N"). Xvfb picks the number itself, so two servers
# started at once (or a desktop's own) never end up sharing one.
start_xvfb() {
  local display_file
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  XVFB_DISPLAY=:$(tr -dc '0-9' <"$display_file")
  rm -f "$display_file"
  if [ "$XVFB_DISPLAY" = ":" ]; then
    echo "Xvfb did not start" >&2
    return 1
  fi
}
