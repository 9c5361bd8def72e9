import { useEffect } from "react";
import { useAppStore } from "./store";
import { api } from "./api";

export function App() {
  const { libraries, error, loaded, loadLibraries } = useAppStore();
  useEffect(() => {
    void api.uiTrace("boot");
    void loadLibraries().then(() => api.bootReport().catch(() => undefined));
  }, [loadLibraries]);

  return (
    <main className="root">
      <header className="topbar">
        <span className="brand-name">Corvel</span>
        <span className="brand-sub">文件画布 · 素材库</span>
      </header>
      <section className="libraries">
        <h2>素材库</h2>
        {error && <p className="error">{error}</p>}
        {loaded && !error && libraries.length === 0 && <p className="empty">还没有素材库</p>}
        <ul>
          {libraries.map((lib) => (
            <li key={lib.id} className={lib.active ? "on" : undefined}>
              <strong>{lib.name}</strong>（{lib.asset_count}）<span className="path">{lib.path}</span>
            </li>
          ))}
        </ul>
      </section>
    </main>
  );
}
