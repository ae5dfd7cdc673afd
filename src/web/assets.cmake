# Embeds the browser application, its web libraries and the tray icons into the "web" module:
# tools/embed compresses each file into a generated source in the build folder, and that source
# joins the module. Asset names are what the program looks the files up by.

if(CMAKE_CROSSCOMPILING)
  # The tool runs on the building machine (cmake/Windows.cmake builds it for the host).
  set(embed_command ${BRINMOOR_HOST_TOOLS}/brinmoor-embed)
  set(embed_depends brinmoor_host_tools ${embed_command})
else()
  if(NOT TARGET brinmoor-embed)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tools/embed ${CMAKE_BINARY_DIR}/tools/embed)
  endif()
  set(embed_command brinmoor-embed)
  set(embed_depends brinmoor-embed)
endif()

set(WEB_ASSET_ROOT ${PROJECT_SOURCE_DIR}/web)
set(WEB_ASSET_NPM ${PROJECT_SOURCE_DIR}/node_modules)

# The application's own files, always present in the repository.
set(WEB_ASSETS
  "web/index.html=${WEB_ASSET_ROOT}/index.html"
  "web/css/index.css=${WEB_ASSET_ROOT}/css/index.css"
  "web/js/index.js=${WEB_ASSET_ROOT}/js/index.js"
  "web/signin.html=${WEB_ASSET_ROOT}/signin.html"
  "web/js/signin.js=${WEB_ASSET_ROOT}/js/signin.js"
  "web/trayIcon.ico=${WEB_ASSET_ROOT}/trayIcon.ico"
  "web/trayIcon.png=${WEB_ASSET_ROOT}/trayIcon.png")

# The web libraries come from npm, pinned by package-lock.json (scripts/setup runs npm ci). The
# page is nothing without them, so a build that lacks them stops here and says what to run.
set(WEB_LIBRARY_ASSETS
  "web/css/bootstrap.min.css=${WEB_ASSET_NPM}/bootstrap/dist/css/bootstrap.min.css"
  "web/js/bootstrap.min.js=${WEB_ASSET_NPM}/bootstrap/dist/js/bootstrap.min.js"
  "web/js/jquery-3.7.1.min.js=${WEB_ASSET_NPM}/jquery/dist/jquery.min.js"
  "web/js/ractive.min.js=${WEB_ASSET_NPM}/ractive/ractive.min.js")
foreach(form eot svg ttf woff woff2)
  list(APPEND WEB_LIBRARY_ASSETS
    "web/fonts/glyphicons-halflings-regular.${form}=${WEB_ASSET_NPM}/bootstrap/dist/fonts/glyphicons-halflings-regular.${form}")
endforeach()

set(missing_libraries)
foreach(asset ${WEB_LIBRARY_ASSETS})
  string(REGEX REPLACE "^[^=]*=" "" file ${asset})
  if(NOT EXISTS ${file})
    list(APPEND missing_libraries ${file})
  endif()
endforeach()
if(missing_libraries)
  list(JOIN missing_libraries "\n  " missing_text)
  message(FATAL_ERROR
    "The web libraries of the page are missing; without them the program would serve a blank "
    "page. Install them with\n"
    "  cd ${PROJECT_SOURCE_DIR} && npm ci\n"
    "(or scripts/setup, which also installs the system packages), then configure again. "
    "Missing:\n  ${missing_text}")
endif()
list(APPEND WEB_ASSETS ${WEB_LIBRARY_ASSETS})

set(WEB_ASSET_FILES)
foreach(asset ${WEB_ASSETS})
  string(REGEX REPLACE "^[^=]*=" "" file ${asset})
  list(APPEND WEB_ASSET_FILES ${file})
endforeach()

set(WEB_ASSET_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${WEB_ASSET_SOURCE}
  COMMAND ${embed_command} ${WEB_ASSET_SOURCE} ${WEB_ASSETS}
  DEPENDS ${embed_depends} ${WEB_ASSET_FILES}
  COMMENT "Embedding the browser files"
  VERBATIM)
target_sources(web PRIVATE ${WEB_ASSET_SOURCE})
