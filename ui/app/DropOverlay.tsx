/** Shown while files are dragged over the window; lets the pointer through. */
export function DropOverlay() {
  return (
    <div
      data-testid="drop-overlay"
      className="pointer-events-none fixed inset-0 z-overlay flex items-center justify-center bg-white/70 backdrop-blur-[4px]"
    >
      <div className="rounded-2xl border-2 border-dashed border-emerald-400 bg-white/90 px-14 py-10 text-center shadow-dialog">
        <svg
          viewBox="0 0 24 24"
          fill="none"
          stroke="currentColor"
          strokeWidth={1.5}
          strokeLinecap="round"
          strokeLinejoin="round"
          className="mx-auto h-12 w-12 text-emerald-500"
          aria-hidden="true"
        >
          <path d="M4 14v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4" />
          <path d="M12 15V4M7.5 8.5 12 4l4.5 4.5" />
        </svg>
        <p className="mt-4 text-lg font-semibold text-zinc-900">松开鼠标，立即开始智能命名</p>
        <p className="mt-1.5 text-sm text-zinc-500">支持照片 / 视频 / 整个文件夹，本地处理不上传</p>
      </div>
    </div>
  );
}
