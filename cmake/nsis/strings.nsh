; The installer's own messages, in the languages of its pages.
LangString CloseFirst ${LANG_ENGLISH} "Quillnet is running. Quit it and run the installer again."
LangString CloseFirst ${LANG_RUSSIAN} "Quillnet запущен. Закройте его и запустите установщик снова."
LangString Closing ${LANG_ENGLISH} "Closing Quillnet and taking back its system settings..."
LangString Closing ${LANG_RUSSIAN} "Закрытие Quillnet и возврат его системных настроек..."
LangString StillRunning ${LANG_ENGLISH} "Quillnet is still running and could not be closed. Quit it and run the uninstaller again."
LangString StillRunning ${LANG_RUSSIAN} "Quillnet всё ещё запущен, и его не удалось закрыть. Закройте его и запустите удаление снова."
