/* Found before libalpm's own header by the layers that never load libalpm (the front and what it
 * is made of): code there that includes <alpm.h> does not build. */
#error "<alpm.h> in a layer without libalpm: code that needs libalpm belongs in src/alpm/ or above"
