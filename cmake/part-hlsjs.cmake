# Embeds the HLS player library (hls.js, minified build, from npm) into the
# player. The page builder writes it beside every layout page that plays an
# IPTV stream, so the kiosk needs no network to load it.
set(OSTREL_HLSJS_FILE "${PROJECT_SOURCE_DIR}/node_modules/hls.js/dist/hls.min.js")
if(NOT EXISTS "${OSTREL_HLSJS_FILE}")
  message(FATAL_ERROR
    "hls.js is missing: ${OSTREL_HLSJS_FILE} does not exist.\n"
    "Run scripts/setup.sh (or 'npm ci' in ${PROJECT_SOURCE_DIR}) to install it, then configure again.")
endif()

ostrel_embed_file(OSTREL_HLSJS_CPP "${OSTREL_HLSJS_FILE}" ostrel::builtinHlsJs)
list(APPEND OSTREL_GENERATED_SOURCES "${OSTREL_HLSJS_CPP}")
