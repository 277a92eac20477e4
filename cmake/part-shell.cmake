# Embeds the shell page's template and the brand mark it shows into the
# render library, from the files under src/render/assets.
set(OSTREL_RENDER_ASSETS "${PROJECT_SOURCE_DIR}/src/render/assets")
ostrel_embed_file(OSTREL_SHELL_TEMPLATE_CPP "${OSTREL_RENDER_ASSETS}/shell.html" ostrel::playlistShellTemplate)
ostrel_embed_file(OSTREL_BRAND_MARK_CPP "${OSTREL_RENDER_ASSETS}/zarnith_mark.png" ostrel::zarnithMarkPng)
set(OSTREL_RENDER_GENERATED_SOURCES "${OSTREL_SHELL_TEMPLATE_CPP}" "${OSTREL_BRAND_MARK_CPP}")
