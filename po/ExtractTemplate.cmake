# Writes the message template of every text a person reads: the sources of
# both programs, the desktop entry and the AppStream metadata.
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<file.pot> -DVERSION=<version>
#         -DXGETTEXT=<xgettext> -DMETAINFO_ITS=<metainfo.its> -P ExtractTemplate.cmake
foreach(variable SOURCE_DIR OUTPUT VERSION XGETTEXT METAINFO_ITS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "ExtractTemplate.cmake needs -D${variable}=...")
  endif()
endforeach()

# Paths relative to the checkout, sorted, so the template reads the same
# wherever it is made.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h)
list(SORT sources)

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
set(partial ${OUTPUT}.partial)
set(common --from-code=UTF-8 --add-comments=TRANSLATORS: --no-wrap
  --package-name=trimora-repair --package-version=${VERSION}
  --msgid-bugs-address=https://trimora.example/repair/issues
  --copyright-holder=The\ Trimora\ Repair\ developers)

execute_process(
  COMMAND ${XGETTEXT} ${common} --language=C++ --keyword=_ --keyword=N_ --keyword=translate --keyword=translatePlural:1,2
          --keyword=TRIMORA_EXCEPTION:3 --flag=printed:1:c-format -o ${partial} ${sources}
  WORKING_DIRECTORY ${SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
# The other extractions join this one, which must name its character set.
file(READ ${partial} template)
string(REPLACE "charset=CHARSET" "charset=UTF-8" template "${template}")
file(WRITE ${partial} "${template}")
execute_process(
  COMMAND ${XGETTEXT} ${common} --language=Desktop --join-existing -o ${partial} src/app/trimora-repair.desktop
  WORKING_DIRECTORY ${SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${XGETTEXT} ${common} --its=${METAINFO_ITS} --join-existing -o ${partial}
          packaging/trimora-repair.metainfo.xml.in
  WORKING_DIRECTORY ${SOURCE_DIR} COMMAND_ERROR_IS_FATAL ANY)

# The template's header says what it is; xgettext leaves a placeholder title.
file(READ ${partial} template)
string(REPLACE "# SOME DESCRIPTIVE TITLE." "# Messages of Trimora Repair." template "${template}")
string(REPLACE "# This file is distributed under the same license as the trimora-repair package."
               "# This file is distributed under the MIT licence, as the rest of Trimora Repair." template "${template}")
file(WRITE ${OUTPUT} "${template}")
file(REMOVE ${partial})
