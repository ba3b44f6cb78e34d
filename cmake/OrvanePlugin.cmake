# The plug-in: one shared-code static library (the JUCE plug-in target
# "OrvanePelko") holding all of the plug-in's own code and the JUCE modules,
# linked by the VST3 and Standalone wrappers, the tests, the benchmarks and
# the tools.

find_package(JUCE 7.0.5 CONFIG REQUIRED)

set(ORVANE_SERVICE_URL "https://localhost:8443" CACHE STRING
    "Base URL of the listening service compiled into the plug-in")
set(ORVANE_WEBSITE_URL "" CACHE STRING
    "The maker's web site (help, product and download pages); empty: the listening service serves them")
set(ORVANE_SUPPORT_EMAIL "support@orvane.audio" CACHE STRING
    "The support address named when a diagnostic report cannot be sent")
set(ORVANE_BUNDLE_ID "audio.orvane.OrvanePelko")

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(JUCE_SYSTEM_CODECS REQUIRED IMPORTED_TARGET libpng libjpeg zlib)
find_package(OpenSSL 3 REQUIRED)

set(orvane_formats VST3 Standalone)
if(ORVANE_AAX_SDK_PATH)
    juce_set_aax_sdk_path("${ORVANE_AAX_SDK_PATH}")
    list(APPEND orvane_formats AAX)
endif()

juce_add_plugin(OrvanePelko
    PRODUCT_NAME "Orvane Pelko"
    COMPANY_NAME "Orvane"
    COMPANY_WEBSITE "https://orvane.audio"
    COMPANY_EMAIL "support@orvane.audio"
    DESCRIPTION "Stream DAW master bus audio to browsers in real time"
    VERSION ${PROJECT_VERSION}
    PLUGIN_MANUFACTURER_CODE Orvn
    PLUGIN_CODE Plko
    FORMATS ${orvane_formats}
    VST3_CATEGORIES Fx
    AAX_CATEGORY AAX_ePlugInCategory_None
    BUNDLE_ID "${ORVANE_BUNDLE_ID}"
    AAX_IDENTIFIER "${ORVANE_BUNDLE_ID}"
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    NEEDS_CURL TRUE
    NEEDS_WEB_BROWSER FALSE
    COPY_PLUGIN_AFTER_BUILD FALSE)

# Each folder of the plug-in lists its own sources in a sources.cmake that
# appends to orvane_sources (paths relative to the repository root).
set(orvane_sources)
foreach(part core audio signalling webrtc ui)
    if(EXISTS "${CMAKE_SOURCE_DIR}/${part}/sources.cmake" AND NOT part IN_LIST ORVANE_SKIP_PARTS)
        include("${CMAKE_SOURCE_DIR}/${part}/sources.cmake")
    endif()
endforeach()
list(TRANSFORM orvane_sources PREPEND "${CMAKE_SOURCE_DIR}/")

target_sources(OrvanePelko PRIVATE ${orvane_sources})

# The artwork, embedded as binary data (OrvaneBinaryData::logo_svg).
juce_add_binary_data(OrvaneBinaryData
    NAMESPACE OrvaneBinaryData
    HEADER_NAME OrvaneBinaryData.h
    SOURCES "${CMAKE_SOURCE_DIR}/resources/logo.svg")
target_link_libraries(OrvanePelko PRIVATE OrvaneBinaryData)
orvane_add_warnings(${orvane_sources})

# The plug-in's HTTP goes through its own libcurl code (signalling/, webrtc/), never through juce::URL, so
# JUCE's libcurl backend is left out (it also uses a constant that current libcurl deprecates).
target_compile_definitions(OrvanePelko
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_JACK=1
        JUCE_USE_FLAC=0
        JUCE_USE_OGGVORBIS=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
        ORVANE_SERVICE_URL="${ORVANE_SERVICE_URL}"
        ORVANE_WEBSITE_URL="${ORVANE_WEBSITE_URL}"
        ORVANE_SUPPORT_EMAIL="${ORVANE_SUPPORT_EMAIL}"
        ORVANE_VERSION="${PROJECT_VERSION}")

target_include_directories(OrvanePelko PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")

# The project's own media transport (rtc/), used by the WebRTC manager.
if(TARGET orvane_rtc)
    target_link_libraries(OrvanePelko PUBLIC orvane_rtc)
endif()

target_link_libraries(OrvanePelko
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_audio_formats
        juce::juce_cryptography
        juce::juce_gui_extra
        juce::juce_dsp
    PUBLIC
        PkgConfig::OPUS
        PkgConfig::CURL
        PkgConfig::JUCE_SYSTEM_CODECS
        OpenSSL::SSL
        OpenSSL::Crypto
        Threads::Threads
        juce::juce_recommended_config_flags)

# Tests, benchmarks and tools link the shared-code library through this target: they see the same JUCE
# headers and configuration the library was compiled with, without compiling the JUCE modules again.
add_library(orvane_plugin_code INTERFACE)
target_link_libraries(orvane_plugin_code INTERFACE OrvanePelko)
target_include_directories(orvane_plugin_code INTERFACE
    $<TARGET_PROPERTY:OrvanePelko,INCLUDE_DIRECTORIES>)
target_compile_definitions(orvane_plugin_code INTERFACE
    $<TARGET_PROPERTY:OrvanePelko,COMPILE_DEFINITIONS>)

juce_generate_juce_header(OrvanePelko)
