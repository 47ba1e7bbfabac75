<main className="overview">
  <h1>This week</h1>
  <div className="cards">
    {[
      { label: 'Visitors', value: '12.4k' },
      { label: 'Sign-ups', value: '318' },
      { label: 'Conversion', value: '2.6%' },
    ].map((s) => (
      <article key={s.label}>
        <h2>{s.value}</h2>
        <p>{s.label}</p>
      </article>
    ))}
  </div>
</main>
