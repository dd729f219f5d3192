# The Debian package, built by scripts/package with CPack. It takes the
# program from the install rules and adds the layout Debian asks for
# (gzipped manual page, copyright, changelog, lintian overrides) from a
# component of its own, so that cmake --install stays as it is.

set(GLITCHVID_MAINTAINER "The glitchvid authors <glitchvid@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(deb_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
set(deb_staging ${CMAKE_CURRENT_BINARY_DIR}/deb)

# gzip -n leaves out the name and time, so the same page gives the same bytes.
install(CODE "
    file(MAKE_DIRECTORY \"${deb_staging}\")
    foreach(page_source IN ITEMS \"${PROJECT_SOURCE_DIR}/man/glitchvid.1\" \"${PROJECT_SOURCE_DIR}/man/glitchvid-damage.1\"
            \"${PROJECT_SOURCE_DIR}/packaging/changelog\")
        get_filename_component(page \"\${page_source}\" NAME)
        execute_process(COMMAND gzip -9n -c \"\${page_source}\"
            OUTPUT_FILE \"${deb_staging}/\${page}.gz\" RESULT_VARIABLE gzip_status)
        if(NOT gzip_status EQUAL 0)
            message(FATAL_ERROR \"gzip \${page_source}: \${gzip_status}\")
        endif()
    endforeach()"
    COMPONENT deb EXCLUDE_FROM_ALL)
# Stripped as Debian strips programs: the symbols, and the compiler's
# .comment and .note, which nothing at run time reads.
install(CODE "
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/glitchvid\"
        RESULT_VARIABLE strip_status)
    if(NOT strip_status EQUAL 0)
        message(FATAL_ERROR \"strip glitchvid: \${strip_status}\")
    endif()"
    COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_staging}/glitchvid.1.gz ${deb_staging}/glitchvid-damage.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_staging}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
    DESTINATION ${deb_docdir} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${PROJECT_NAME}
    COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${GLITCHVID_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The program and then the package's own files (the strip above needs the
# program in place), without the plain manual page.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};program;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${GLITCHVID_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn a still JPEG into a short glitch video")
set(CPACK_PACKAGE_DESCRIPTION "glitchvid writes a sequence of numbered frames from one JPEG, each either
an exact byte copy of the source or a copy with random stretches overwritten
by zero bytes, so that the decoder shows whatever it makes of the damage.
It then has ffmpeg encode the frames into an H.264 video, output.mp4, and
removes them. glitchvid-damage measures what damage settings do to one's own
photos, and draws their frames.")

include(CPack)
