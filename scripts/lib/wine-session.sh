# Sourced by the scripts. Starts a private X server and a persistent wineserver
# for one run, and stops both again.
#   wine_session_start   (Wine's environment from wine-env.sh, and DISPLAY)
#   wine_session_stop
_tavro_xvfb_pid=
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"

wine_session_start() {
  wine_env
  if [ -z "${TAVRO_USE_DISPLAY:-}" ] || [ -z "${DISPLAY:-}" ]; then
    local n=77
    while [ -e "/tmp/.X$n-lock" ] && ! kill -0 "$(cat /tmp/.X$n-lock 2>/dev/null)" 2>/dev/null; do rm -f "/tmp/.X$n-lock"; done
    while [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    _tavro_xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  fi
  if [ "${TAVRO_I386:-}" = 1 ] && [ -f "$WINEPREFIX/system.reg" ] \
    && [ ! -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
    # A prefix made before Wine's 32-bit side was installed cannot run the
    # 32-bit programs; the project's own prefix is made again.
    if [ "$WINEPREFIX" = "$tavro_root/build/wineprefix" ]; then
      rm -rf "$WINEPREFIX"
    else
      echo "wine session: $WINEPREFIX has no 32-bit side; the i686 tests will fail" >&2
    fi
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w
  fi
  /usr/lib/wine/wineserver -p
  # Without a window manager, Wine waits two seconds each time a managed
  # top-level window is hidden; unmanaged windows close at once.
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
  # Fonts: the caption buttons' glyph font, and a fallback with Chinese
  # glyphs for the dialog font (Wine's Tahoma has none), whatever the locale.
  local fonts="$WINEPREFIX/drive_c/windows/Fonts"
  if [ -f /usr/share/wine/fonts/marlett.ttf ] && [ ! -f "$fonts/marlett.ttf" ]; then
    mkdir -p "$fonts" && cp /usr/share/wine/fonts/marlett.ttf "$fonts/"
  fi
  /usr/lib/wine/wine64 reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
    /v Tahoma /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null 2>&1 || true
  # Start Wine's own background processes now, detached from our output:
  # otherwise the first test program starts them and they hold its pipes open.
  /usr/lib/wine/wine64 wineboot >/dev/null 2>&1 </dev/null || true
}

wine_session_stop() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
  if [ -n "$_tavro_xvfb_pid" ]; then
    kill "$_tavro_xvfb_pid" 2>/dev/null || true
    wait "$_tavro_xvfb_pid" 2>/dev/null || true
    _tavro_xvfb_pid=
  fi
}
