<main className="empty">
  <h1>No data yet</h1>
  <p>Connect a source to see your numbers here.</p>
  <button>Connect a source</button>
</main>
