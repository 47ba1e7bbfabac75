<section className="welcome">
  <h1>Welcome aboard</h1>
  <p>Set up your workspace in two minutes.</p>
  <button>Get started</button>
</section>
