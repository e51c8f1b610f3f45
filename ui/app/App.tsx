import { APP_VERSION } from './version';

export default function App() {
  return (
    <div className="flex min-h-full flex-col">
      <header className="sticky top-0 z-10 flex h-14 items-center gap-3 border-b border-zinc-100 bg-white/90 px-4 backdrop-blur md:px-8">
        <img src="/mark-chip.png" alt="" width={28} height={28} className="rounded-md" />
        <span className="text-[15px] font-semibold text-zinc-900">灵序坊 Sorvio</span>
        <span className="text-[11px] text-zinc-400">v{APP_VERSION}</span>
      </header>
      <main className="flex flex-1 flex-col items-center justify-center px-4 text-center">
        <h1 className="text-[30px] font-extrabold leading-9 tracking-tight text-zinc-900">本地 AI 文件重命名</h1>
        <p className="mt-3 text-base text-zinc-500">为照片、视频与文档取一个有意义的中文名字</p>
      </main>
    </div>
  );
}
