/*
 * Stand-in for the AMD build of the DRM library (libdrm_amdgpu.so.1): like
 * the real one it depends on libdrm.so.2, whose functions a caller finds
 * through this library's handle.
 */
int amdgpu_query_info_stub(void) { return 0; }
